/*
 * Loads a whole MIDI file into memory, has the midi reader turn it into timed events, and restates
 * those in frames of the render's rate.
 */
#include "client/midi_file_input.h"

#include "midi/midi_file.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace tarvo::client {

bool readMidiFileInput(const std::string& path, double sampleRate, MidiFileInput& input, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot be opened";
        return false;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const midi::Song song = midi::readSong(bytes.data(), bytes.size());
    if (!song.error.empty()) {
        error = song.error;
        return false;
    }
    // Written only once the song has parsed: a failed read leaves the caller's `input` as it was.
    input.seconds = song.lastSeconds;
    input.events.clear();
    // Keeps the song's order, which renderOffline's stable sort preserves among events at one
    // frame.
    for (const midi::TimedEvent& event : song.events)
        input.events.push_back(MidiAtFrame{midi::frameAt(event.seconds, sampleRate),
                                           {event.bytes.bytes[0], event.bytes.bytes[1], event.bytes.bytes[2]},
                                           event.bytes.size});
    return true;
}

}  // namespace tarvo::client
