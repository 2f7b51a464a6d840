// What a render sends beside its audio: MIDI events and the values of
// parameter envelopes, each as a control-block record at a frame of the
// input, in frame order.
#pragma once

#include "client/offline_render.h"
#include "protocol/control_layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::client {

struct Session;

struct ChangeAtFrame {
    std::uint64_t frame = 0;  // of the render's input
    ParameterRecord record;   // slot, index and value (block and frame are set when it is sent)
};

// The events as records (the MIDI slot), in the order given.
void addMidiChanges(const std::vector<MidiAtFrame>& midi, std::vector<ChangeAtFrame>& changes);

// Each envelope read every `step` frames over `frames` frames: a change
// where the value differs from the one sent before (the first at frame 0).
// The bridge finds each parameter by name and reads each distinct value in
// the plug-in's own units once. False, with one line, for a parameter the
// slot does not have or a value it refuses.
bool addEnvelopeChanges(Session& session, const std::vector<ParameterEnvelope>& envelopes, std::uint32_t step,
                        std::uint64_t frames, int timeoutMs, std::vector<ChangeAtFrame>& changes, std::string& error);

// Sorted by frame; those of one frame keep their order.
void orderChanges(std::vector<ChangeAtFrame>& changes);

}  // namespace tarvo::client
