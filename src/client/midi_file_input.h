// A MIDI file as events for a render: its channel messages at the frames
// of the render's rate, and how long it lasts. What tarvo_render and the
// Python module read a MIDI file with.
#pragma once

#include "client/offline_render.h"

#include <string>
#include <vector>

namespace tarvo::client {

struct MidiFileInput {
    std::vector<MidiAtFrame> events;
    double seconds = 0.0;  // up to its last event (its end of track)
};

// False with the reason in `error` when the file cannot be opened or is no
// Standard MIDI File the reader takes (midi/midi_file.h).
bool readMidiFileInput(const std::string& path, double sampleRate, MidiFileInput& input, std::string& error);

}  // namespace tarvo::client
