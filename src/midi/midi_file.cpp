/*
 * Turns the bytes of a Standard MIDI File into channel messages stamped in seconds. readSong
 * checks the header, walks the chunks and hands each MTrk body to readTrack, which appends to one
 * event vector shared by all tracks, along with the last tick and a running order number. Ticks
 * become seconds only after every track is read and sorted, because a tempo change in one track
 * also times the others. The first error ends the read, and the events gathered so far are
 * dropped.
 */
#include "midi/midi_file.h"

#include <algorithm>
#include <cmath>

namespace tarvo::midi {

namespace {

struct Reader {
    const std::uint8_t* at;
    const std::uint8_t* end;

    // Compares against what is left instead of forming at + count, which a huge length from the
    // file could push far past the buffer.
    bool has(std::size_t count) const { return static_cast<std::size_t>(end - at) >= count; }
};

std::uint32_t bigEndian(const std::uint8_t* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// A variable-length quantity: at most four bytes, seven bits each.
bool readLength(Reader& r, std::uint32_t& value)
{
    // Each byte gives its low seven bits, and a clear top bit ends the number: 0x81 0x48 is 1 *
    // 128 + 72 = 200. A fourth byte with its top bit still set fails.
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (!r.has(1))
            return false;
        const std::uint8_t byte = *r.at++;
        value = value << 7 | (byte & 0x7f);
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

// An event at a tick of one track: a channel message, or a tempo change.
struct TickEvent {
    std::uint64_t tick = 0;
    bool tempo = false;
    std::uint32_t microsPerQuarter = 0;
    MidiBytes bytes;
    std::uint32_t order = 0;
};

// One track's events; false with `error` for a track that is cut short or
// holds a byte no event starts with.
bool readTrack(Reader track, std::uint64_t startTick, std::vector<TickEvent>& events, std::uint64_t& lastTick,
               std::uint32_t& order, std::string& error)
{
    std::uint64_t tick = startTick;
    // Zero means that no status is in force yet.
    std::uint8_t running = 0;
    while (track.at < track.end) {
        std::uint32_t delta = 0;
        if (!readLength(track, delta)) {
            error = "a delta time is cut short";
            return false;
        }
        tick += delta;
        // Raised for every event, skipped ones too, so the delta before an end of track counts
        // towards the song's length.
        lastTick = std::max(lastTick, tick);
        if (!track.has(1)) {
            error = "an event is cut short";
            return false;
        }
        // Only looked at, not consumed: under running status this byte is already the first data
        // byte.
        std::uint8_t status = *track.at;
        if (status == 0xff) {  // meta: type, length, data
            ++track.at;
            if (!track.has(1)) {
                error = "a meta event is cut short";
                return false;
            }
            const std::uint8_t type = *track.at++;
            std::uint32_t length = 0;
            if (!readLength(track, length) || !track.has(length)) {
                error = "a meta event is cut short";
                return false;
            }
            if (type == 0x51 && length == 3) {
                TickEvent event;
                event.tick = tick;
                event.tempo = true;
                event.microsPerQuarter = bigEndian(track.at, 3);
                event.order = order++;
                // A tempo of zero would put all later ticks at the same moment, so it is dropped
                // and the earlier tempo stays.
                if (event.microsPerQuarter > 0)
                    events.push_back(event);
            }
            // Moves by the stated length whatever the type, so unknown meta events are passed over
            // whole.
            track.at += length;
            if (type == 0x2f)
                break;  // end of track
            continue;
        }
        if (status == 0xf0 || status == 0xf7) {  // SysEx: length, data; skipped
            ++track.at;
            std::uint32_t length = 0;
            if (!readLength(track, length) || !track.has(length)) {
                error = "a SysEx event is cut short";
                return false;
            }
            track.at += length;
            // A data byte straight after a SysEx event is therefore an error; a new status has to
            // come first.
            running = 0;
            continue;
        }
        if (status >= 0x80) {
            if (status >= 0xf0) {
                error = "a system message in a track";
                return false;
            }
            running = status;
            ++track.at;
        } else if (running == 0) {
            error = "a data byte with no status before it";
            return false;
        }
        MidiBytes bytes;
        bytes.bytes[0] = running;
        bytes.size = channelMessageSize(running);
        // The size counts the status byte, which is already taken or carried over, so one byte
        // fewer must follow.
        if (!track.has(bytes.size - 1u)) {
            error = "a channel message is cut short";
            return false;
        }
        for (std::uint8_t i = 1; i < bytes.size; ++i) {
            bytes.bytes[i] = *track.at++;
            if (bytes.bytes[i] & 0x80) {
                error = "a channel message's data byte has its top bit set";
                return false;
            }
        }
        TickEvent event;
        event.tick = tick;
        event.bytes = bytes;
        event.order = order++;
        events.push_back(event);
    }
    return true;
}

Song failed(const std::string& why)
{
    Song song;
    song.error = why;
    return song;
}

}  // namespace

Song readSong(const std::uint8_t* bytes, std::size_t size)
{
    Reader file{bytes, bytes + size};
    // 14 bytes are the chunk's name and length (8) plus three two-byte fields, so the fixed reads
    // below stay inside the buffer.
    if (!file.has(14) || bigEndian(file.at, 4) != 0x4d546864u)  // "MThd"
        return failed("not a Standard MIDI File (no MThd header)");
    const std::uint32_t headerLength = bigEndian(file.at + 4, 4);
    if (headerLength < 6 || !file.has(8 + std::size_t{headerLength}))
        return failed("its MThd header is cut short");
    const std::uint32_t format = bigEndian(file.at + 8, 2);
    const std::uint32_t trackCount = bigEndian(file.at + 10, 2);
    const std::uint32_t division = bigEndian(file.at + 12, 2);
    if (format > 2)
        return failed("format " + std::to_string(format) + " is not a Standard MIDI File format (0, 1 or 2)");
    if (division & 0x8000)
        return failed("SMPTE time division is not supported: the file must count ticks per quarter note");
    // The division is a divisor in the tempo arithmetic below.
    if (division == 0)
        return failed("its time division is 0 ticks per quarter note");
    file.at += 8 + headerLength;

    std::vector<TickEvent> events;
    std::uint64_t lastTick = 0;
    std::uint32_t order = 0;
    std::uint32_t tracks = 0;
    // Only MTrk chunks count towards trackCount; whatever follows the last track named is not
    // looked at.
    while (file.has(8) && tracks < trackCount) {
        const std::uint32_t kind = bigEndian(file.at, 4);
        const std::uint32_t length = bigEndian(file.at + 4, 4);
        file.at += 8;
        if (!file.has(length))
            return failed("track " + std::to_string(tracks + 1) + " is cut short");
        if (kind == 0x4d54726bu) {  // "MTrk"; any other chunk is skipped
            std::string error;
            // Format 2: each track is a song of its own, played after the one before.
            const std::uint64_t start = format == 2 ? lastTick : 0;
            // The reader ends with this chunk, so a damaged track cannot run on into the next one.
            if (!readTrack(Reader{file.at, file.at + length}, start, events, lastTick, order, error))
                return failed("track " + std::to_string(tracks + 1) + ": " + error);
            ++tracks;
        }
        file.at += length;
    }
    if (tracks < trackCount)
        return failed("it names " + std::to_string(trackCount) + " tracks and holds " + std::to_string(tracks));

    // Every track's events in tick order (tempo first at a tick, then the
    // file's order), timed through the tempo map: 120 bpm until the first
    // tempo change.
    std::stable_sort(events.begin(), events.end(), [](const TickEvent& a, const TickEvent& b) {
        if (a.tick != b.tick)
            return a.tick < b.tick;
        if (a.tempo != b.tempo)
            return a.tempo;
        // The counter runs on across tracks, so no two events tie here, and of two tempo changes
        // at one tick the later one read holds.
        return a.order < b.order;
    });
    Song song;
    double seconds = 0.0;
    std::uint64_t tick = 0;
    double secondsPerTick = 0.5 / division;
    for (const TickEvent& event : events) {
        // The stretch since the previous event runs at the tempo in force before this one. With
        // 480 ticks per quarter, 960 ticks at 500000 microseconds add 1.0 s; after a change to
        // 250000, another 480 add 0.25 s.
        seconds += static_cast<double>(event.tick - tick) * secondsPerTick;
        tick = event.tick;
        if (event.tempo) {
            secondsPerTick = event.microsPerQuarter / 1e6 / division;
            continue;
        }
        song.events.push_back(TimedEvent{seconds, event.bytes, event.order});
    }
    // Adds the stretch from the last kept event to the last tick of any track. lastTick is never
    // below tick, so the unsigned difference cannot wrap.
    song.lastSeconds = seconds + static_cast<double>(lastTick - tick) * secondsPerTick;
    return song;
}

std::uint64_t frameAt(double seconds, double sampleRate)
{
    // Rounds to the nearest frame, so 0.5 s at 44100 Hz is frame 22050; times at or before zero
    // give frame 0.
    return seconds <= 0.0 ? 0 : static_cast<std::uint64_t>(std::llround(seconds * sampleRate));
}

}  // namespace tarvo::midi
