// What a MIDI file as a render's input takes beside the file itself
// (client/midi_file_input.h): its tail, its rate, a path that names one.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::render {

// A MIDI render with no audio input goes on this long after the song, so
// that the last notes' releases are heard (--tail gives another).
constexpr double midiTailSeconds = 2.0;

// A path that names a MIDI file (.mid, .midi): an INPUT rendered as MIDI.
bool isMidiPath(const std::string& path);

// The rate of a render with no audio input: --sample-rate, else the job's.
double midiRenderRate(std::uint32_t sampleRateOption, const std::string& jobPath);

}  // namespace tarvo::render
