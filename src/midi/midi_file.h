// A Standard MIDI File read into timed channel messages: formats 0 and 1
// (and 2, its tracks one after another), ticks per quarter note with every
// tempo change, running status. SysEx and meta events other than tempo are
// skipped; a file in SMPTE time is refused. No JUCE, no system header: the
// render, the Python module and the fuzzer read files alike.
#pragma once

#include "protocol/midi_record.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::midi {

struct TimedEvent {
    double seconds = 0.0;  // from the file's start
    MidiBytes bytes;
    std::uint32_t order = 0;  // the file's order, for events at the same time
};

struct Song {
    std::vector<TimedEvent> events;  // in time order (the file's order at the same time)
    double lastSeconds = 0.0;        // the last event of any kind, meta ones included (the end of track)
    std::string error;               // one line when the file cannot be read; then nothing else
};

// `bytes` as a Standard MIDI File.
Song readSong(const std::uint8_t* bytes, std::size_t size);

// The frame of the output an event at `seconds` lands at, at `sampleRate`.
std::uint64_t frameAt(double seconds, double sampleRate);

}  // namespace tarvo::midi
