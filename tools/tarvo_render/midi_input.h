// A MIDI file as a render's input: its events at the frames of the render's
// rate, and how long it lasts.
#pragma once

#include "client/offline_render.h"

#include <string>
#include <vector>

namespace tarvo::render {

// A MIDI render with no audio input goes on this long after the song, so
// that the last notes' releases are heard (--tail gives another).
constexpr double midiTailSeconds = 2.0;

struct MidiInput {
    std::vector<client::MidiAtFrame> events;
    double seconds = 0.0;  // up to its last event (its end of track)
};

// False with the reason in `error` when the file cannot be read or is no
// Standard MIDI File this reader takes.
bool readMidiInput(const std::string& path, double sampleRate, MidiInput& input, std::string& error);

// A path that names a MIDI file (.mid, .midi): an INPUT rendered as MIDI.
bool isMidiPath(const std::string& path);

// The rate of a render with no audio input: --sample-rate, else the job's.
double midiRenderRate(std::uint32_t sampleRateOption, const std::string& jobPath);

}  // namespace tarvo::render
