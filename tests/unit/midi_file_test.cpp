// The MIDI file reader on files made here byte by byte: formats, tempo
// changes, running status, what is skipped and what is refused.
#include "midi/midi_file.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarvo::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that the tests can mix plain numbers and characters without casts; each is cut to
// its low eight bits.
void append(Bytes& to, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        to.push_back(static_cast<std::uint8_t>(b));
}

// Writes a MIDI variable-length number: seven bits a byte, highest group first, the top bit set on
// all but the last byte. 200 becomes 0x81 0x48. The value must fit four groups, so at most
// 0x0fffffff.
void appendLength(Bytes& to, std::uint32_t value)
{
    std::uint8_t groups[4];
    int count = 0;
    // The body runs at least once, so 0 still gives its one byte.
    do {
        groups[count++] = value & 0x7f;
        value >>= 7;
    } while (value != 0);
    // The groups were collected lowest first, so they are written back to front.
    while (count > 1)
        to.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    to.push_back(groups[0]);
}

// A track chunk of these events (each: a delta in ticks, then its bytes),
// with its end-of-track meta event after `endDelta` more ticks.
Bytes track(std::initializer_list<std::pair<std::uint32_t, Bytes>> events, std::uint32_t endDelta = 0)
{
    Bytes body;
    for (const auto& [delta, bytes] : events) {
        appendLength(body, delta);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    appendLength(body, endDelta);
    append(body, {0xff, 0x2f, 0x00});
    Bytes chunk = {'M', 'T', 'r', 'k'};
    // The length is big-endian and counts the deltas and the end-of-track event, but not the
    // chunk's own eight-byte header.
    append(chunk, {int(body.size() >> 24), int(body.size() >> 16 & 0xff), int(body.size() >> 8 & 0xff), int(body.size() & 0xff)});
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

// Format, track count and division are 16-bit big-endian fields. The first two get a fixed high
// byte of 0, so they must stay below 256; the division is split, 96 into 0x00 0x60.
Bytes file(int format, int division, std::initializer_list<Bytes> tracks)
{
    Bytes bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    append(bytes, {0, format, 0, int(tracks.size()), division >> 8, division & 0xff});
    for (const Bytes& t : tracks)
        bytes.insert(bytes.end(), t.begin(), t.end());
    return bytes;
}

Song read(const Bytes& bytes)
{
    return readSong(bytes.data(), bytes.size());
}

TEST(MidiFile, FormatZeroAtTheDefaultTempoWithRunningStatus)
{
    // 96 ticks a quarter at 120 bpm: a tick is 1/192 s. The second note-on
    // and both note-offs (as note-ons of velocity 0) use running status.
    const Song song = read(file(0, 96, {track({{0, {0x90, 60, 100}}, {96, {64, 90}}, {96, {60, 0}}, {0, {64, 0}}}, 48)}));
    ASSERT_EQ(song.error, "");
    ASSERT_EQ(song.events.size(), 4u);
    EXPECT_DOUBLE_EQ(song.events[0].seconds, 0.0);
    EXPECT_DOUBLE_EQ(song.events[1].seconds, 0.5);
    EXPECT_DOUBLE_EQ(song.events[2].seconds, 1.0);
    EXPECT_DOUBLE_EQ(song.events[3].seconds, 1.0);
    // The file holds only 64 and 90 for this event; the reader must put the running status back in
    // front, giving three bytes.
    EXPECT_EQ(song.events[1].bytes.bytes[0], 0x90);
    EXPECT_EQ(song.events[1].bytes.bytes[1], 64);
    EXPECT_EQ(song.events[1].bytes.size, 3);
    EXPECT_EQ(song.events[3].bytes.bytes[1], 64) << "same time: the file's order";
    // 96 + 96 + 48 = 240 ticks, at 192 ticks a second.
    EXPECT_DOUBLE_EQ(song.lastSeconds, 1.25) << "the end of track, 48 ticks after the last note";
}

TEST(MidiFile, FormatOneFollowsTheTempoMapOfEveryTrack)
{
    // Track 1: 120 bpm, then 60 bpm from tick 96. Track 2: notes at ticks
    // 0, 96, 192 and a program change (two bytes) at 288.
    const Bytes tempo = track({{0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20}}, {96, {0xff, 0x51, 0x03, 0x0f, 0x42, 0x40}}});
    // The deltas add up to ticks 0, 96, 192 and 288. The tempo change stands in the other track,
    // so the times come out right only if its tempo map is applied here too.
    const Bytes notes = track({{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}, {96, {0x91, 62, 100}}, {96, {0xc1, 5}},
                               {0, {0xf0, 0x03, 0x7e, 0x00, 0xf7}}, {0, {0xff, 0x01, 0x02, 'h', 'i'}}});
    const Song song = read(file(1, 96, {tempo, notes}));
    ASSERT_EQ(song.error, "");
    ASSERT_EQ(song.events.size(), 4u) << "the SysEx and the text are skipped";
    EXPECT_DOUBLE_EQ(song.events[0].seconds, 0.0);
    EXPECT_DOUBLE_EQ(song.events[1].seconds, 0.5);
    // The first 96 ticks take 0.5 s at 120 bpm and the next 96 take 1 s at 60 bpm. Applying the
    // new tempo from the start would give 2.0.
    EXPECT_DOUBLE_EQ(song.events[2].seconds, 1.5);
    EXPECT_DOUBLE_EQ(song.events[3].seconds, 2.5);
    EXPECT_EQ(song.events[3].bytes.size, 2);
    EXPECT_EQ(song.events[3].bytes.bytes[0], 0xc1);
    EXPECT_EQ(song.events[3].bytes.bytes[1], 5);
}

TEST(MidiFile, FramesAtARate)
{
    EXPECT_EQ(frameAt(0.0, 48000), 0u);
    EXPECT_EQ(frameAt(0.5, 48000), 24000u);
    // One third has no exact double, yet the result must be 16000 and not 15999.
    EXPECT_EQ(frameAt(1.0 / 3.0, 48000), 16000u);
    // A time before the start is held at frame 0, as the frame number is unsigned.
    EXPECT_EQ(frameAt(-1.0, 48000), 0u);
}

struct Refusal {
    const char* name;
    Bytes bytes;
    const char* error;
};

class MidiFileRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(MidiFileRefusals, SayWhyInOneLineAndGiveNoEvent)
{
    const Song song = read(GetParam().bytes);
    EXPECT_EQ(song.error, GetParam().error);
    // This matters most for cut_track: its note is complete before the cut, but must not be handed
    // out with the error.
    EXPECT_TRUE(song.events.empty());
}

// Drops bytes from the end and leaves the chunk's stated length as it was, so the track promises
// more than it holds. drop must not exceed the size, since the subtraction is unsigned.
Bytes cut(Bytes bytes, std::size_t drop)
{
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// Each case breaks one thing. Division 0xe728 has its top bit set, which marks SMPTE time.
// missing_track raises byte 11, the low byte of the header's track count, to 2 while one chunk
// follows. endless_length gives four length bytes that all have the top bit set, so none of them
// ends the number.
INSTANTIATE_TEST_SUITE_P(Cases, MidiFileRefusals, testing::Values(
    Refusal{"not_midi", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a Standard MIDI File (no MThd header)"},
    Refusal{"smpte", file(0, 0xe728, {track({{0, {0x90, 60, 100}}})}),
            "SMPTE time division is not supported: the file must count ticks per quarter note"},
    Refusal{"format_3", file(3, 96, {track({})}), "format 3 is not a Standard MIDI File format (0, 1 or 2)"},
    Refusal{"cut_track", cut(file(0, 96, {track({{0, {0x90, 60, 100}}})}), 2), "track 1 is cut short"},
    Refusal{"missing_track", [] { Bytes b = file(1, 96, {track({})}); b[11] = 2; return b; }(),
            "it names 2 tracks and holds 1"},
    Refusal{"data_without_status", file(0, 96, {track({{0, {60, 100}}})}),
            "track 1: a data byte with no status before it"},
    Refusal{"endless_length", file(0, 96, {track({{0, {0xff, 0x01, 0xff, 0xff, 0xff, 0xff}}})}),
            "track 1: a meta event is cut short"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::midi
