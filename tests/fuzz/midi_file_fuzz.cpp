// The MIDI file reader on any bytes: it never reads outside them, and what it
// gives is in order and well formed: every event a whole channel message,
// times never going back, none after the song's end; or an error and nothing.
#include "midi/midi_file.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const tarvo::midi::Song song = tarvo::midi::readSong(data, size);
    if (!song.error.empty()) {
        if (!song.events.empty())
            std::abort();
        return 0;
    }
    double last = 0.0;
    for (const tarvo::midi::TimedEvent& event : song.events) {
        tarvo::MidiBytes check;
        if (!tarvo::unpackMidi(tarvo::packMidi(event.bytes), check))
            std::abort();
        if (!(event.seconds >= last) || event.seconds > song.lastSeconds)
            std::abort();
        last = event.seconds;
    }
    return 0;
}
