// MIDI to the real bridge through the control block: an instrument in a
// chain hears each note from its exact frame, the events of a block in frame
// order, and what is no channel message is dropped and counted. The test
// synth (tests/plugins/dpf_synth) shows the held note on its left channel
// and the frames since its note-on on its right one.
#include "bridge_support.h"
#include "juce_support.h"

#include "protocol/control_access.h"
#include "protocol/midi_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr std::uint32_t blockFrames = 256;
constexpr std::uint32_t blocks = 4;

struct Event {
    std::uint32_t block = 0;
    std::uint32_t frame = 0;
    MidiBytes midi;
};

Event noteOn(std::uint32_t block, std::uint32_t frame, std::uint8_t note, std::uint8_t velocity = 100)
{
    return Event{block, frame, MidiBytes{{0x90, note, velocity}, 3}};
}

Event noteOff(std::uint32_t block, std::uint32_t frame, std::uint8_t note)
{
    return Event{block, frame, MidiBytes{{0x80, note, 0}, 3}};
}

// What the test synth plays for these events, frame by frame (left: the
// note / 128 times `level`, right: frames held).
void expected(std::vector<Event> events, float level, std::vector<float>& left, std::vector<float>& right)
{
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.block != b.block ? a.block < b.block : a.frame < b.frame;
    });
    left.assign(blocks * blockFrames, 0.0f);
    right.assign(blocks * blockFrames, 0.0f);
    int note = -1;
    float held = 0.0f;
    std::size_t next = 0;
    for (std::uint32_t at = 0; at < blocks * blockFrames; ++at) {
        for (; next < events.size() && events[next].block * blockFrames + events[next].frame <= at; ++next) {
            const MidiBytes& m = events[next].midi;
            if ((m.bytes[0] & 0xf0) == 0x90 && m.bytes[2] > 0) {
                note = m.bytes[1];
                held = 0.0f;
            } else if (m.bytes[1] == note) {
                note = -1;
            }
        }
        if (note >= 0) {
            held += 1.0f;
            left[at] = level * static_cast<float>(note) / 128.0f;
            right[at] = held;
        }
    }
}

struct Served {
    std::vector<float> left, right;
    std::uint32_t ignored = 0;
};

// Opens a session with a control block for `job`, sends every event before
// its block (and runs `before(session, b)` then), and streams `blocks`
// blocks of a constant input.
Served serve(const std::string& job, const std::vector<Event>& events,
             const std::function<void(client::Session&, std::uint32_t)>& before = {})
{
    Served served;
    std::mutex mutex;
    std::vector<std::string> lines;
    client::Session session;
    client::SessionOptions options;
    options.bridgePath = bridgePath();
    options.jobPath = job;
    options.blockPrefix = client::uniqueBlockName("tarvo_midi");
    options.block.sampleRate = 48000;
    options.block.blockSize = blockFrames;
    options.control = true;
    const client::SessionOpened opened = client::openSession(session, options);
    EXPECT_TRUE(opened) << opened.error;
    if (!opened)
        return served;
    EXPECT_TRUE(session.chainProblems.empty()) << testing::PrintToString(session.chainProblems);
    std::vector<float> left(blockFrames, 0.25f), right(blockFrames, 0.25f), gotLeft(blockFrames), gotRight(blockFrames);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (before)
            before(session, b);
        for (const Event& event : events)
            if (event.block == b) {
                ParameterRecord record;
                record.slot = midiEventSlot;
                record.index = packMidi(event.midi);
                record.block = event.block;
                record.frame = event.frame;
                EXPECT_TRUE(client::sendChange(session.control, record));
            }
        EXPECT_TRUE(client::pushBlock(session.block, left.data(), right.data(), blockFrames));
        EXPECT_TRUE(client::waitForOutput(session.block, 10000)) << "block " << b;
        EXPECT_TRUE(client::popBlock(session.block, gotLeft.data(), gotRight.data(), blockFrames));
        served.left.insert(served.left.end(), gotLeft.begin(), gotLeft.end());
        served.right.insert(served.right.end(), gotRight.begin(), gotRight.end());
    }
    served.ignored = client::ignoredChanges(session.control);
    client::closeSession(session);
    return served;
}

std::string synthEntry(const std::string& parameters = "")
{
    return R"({"type": "vst3", "path": ")" + dpfSynthBundle() + R"(")" + parameters + "}";
}

std::string gainEntry()
{
    return R"({"type": "vst3", "path": ")" + dpfGainBundle() + R"("})";
}

struct MidiCase {
    const char* name;
    std::vector<Event> events;
};

class MidiTiming : public testing::TestWithParam<MidiCase> {};

// Every sample of four blocks is what the events say, to the frame.
TEST_P(MidiTiming, EachEventIsHeardFromItsFrame)
{
    TempDir dir;
    const Served served = serve(dir.write("synth.json", R"({"fx_chain": [)" + synthEntry() + "]}"), GetParam().events);
    std::vector<float> left, right;
    expected(GetParam().events, 1.0f, left, right);
    ASSERT_EQ(served.left.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(served.left[i], left[i]) << "frame " << i;
        ASSERT_EQ(served.right[i], right[i]) << "frame " << i;
    }
    EXPECT_EQ(served.ignored, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiTiming, testing::Values(
    MidiCase{"at_frame_0", {noteOn(0, 0, 60)}},
    MidiCase{"at_frame_1", {noteOn(1, 1, 61)}},
    MidiCase{"at_frame_127", {noteOn(1, 127, 62)}},
    MidiCase{"at_the_last_frame", {noteOn(2, blockFrames - 1, 63)}},
    MidiCase{"two_notes_in_one_block", {noteOn(1, 10, 60), noteOn(1, 200, 64)}},
    MidiCase{"sent_out_of_frame_order", {noteOn(1, 200, 64), noteOn(1, 10, 60)}},
    MidiCase{"note_off", {noteOn(0, 5, 60), noteOff(2, 7, 60)}},
    MidiCase{"note_off_by_velocity_0", {noteOn(0, 5, 60), noteOn(1, 50, 60, 0)}},
    MidiCase{"held_across_blocks_then_another", {noteOn(0, 100, 48), noteOn(3, 3, 72)}}),
    [](const auto& info) { return std::string(info.param.name); });

// An instrument first plays whatever the input was; an effect after it
// takes its output; an effect before it is not heard.
TEST(MidiChains, AnInstrumentStartsTheChainWhereverItStands)
{
    TempDir dir;
    const std::vector<Event> events = {noteOn(0, 30, 64)};
    std::vector<float> left, right;
    expected(events, 1.0f, left, right);

    const Served synthThenGain =
        serve(dir.write("then_gain.json", R"({"fx_chain": [)" + synthEntry() + ", " + gainEntry() + "]}"), events);
    const Served gainThenSynth =
        serve(dir.write("gain_first.json", R"({"fx_chain": [)" + gainEntry() + ", " + synthEntry() + "]}"), events);
    const Served quieter = serve(dir.write("level.json", R"({"fx_chain": [)" + synthEntry(R"(, "parameters": {"Level": 0.5})") + "]}"), events);
    ASSERT_EQ(synthThenGain.left.size(), left.size());
    ASSERT_EQ(gainThenSynth.left.size(), left.size());
    ASSERT_EQ(quieter.left.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(synthThenGain.left[i], 0.5f * left[i]) << "the gain after it, frame " << i;
        ASSERT_EQ(gainThenSynth.left[i], left[i]) << "the input and the gain before it are not heard, frame " << i;
        ASSERT_EQ(gainThenSynth.right[i], right[i]) << i;
        ASSERT_EQ(quieter.left[i], 0.5f * left[i]) << "its own parameter, frame " << i;
    }
}

// Behind a plug-in with latency an instrument hears each note as late as
// the audio reaches it: the note lands at its frame of the compensated
// output. Alone (the graph's MIDI input) and beside another instrument that
// takes the events undelayed (the block runs plug-in by plug-in).
TEST(MidiChains, AnInstrumentBehindLatencyHearsTheNotesAsLateAsTheAudio)
{
    TempDir dir;
    constexpr std::uint32_t latency = 100;
    const std::string delaying =
        R"({"type": "vst3", "path": ")" + testGainBundle() + R"(", "parameters": {"Latency": )" + std::to_string(latency) + "}}";
    const std::vector<Event> events = {noteOn(0, 30, 64), noteOff(1, 250, 64), noteOn(2, 200, 70)};
    std::vector<float> left, right;
    expected(events, 1.0f, left, right);
    for (const std::string& chain : {delaying + ", " + synthEntry(), synthEntry() + ", " + delaying + ", " + synthEntry()}) {
        SCOPED_TRACE(chain);
        const Served served = serve(dir.write("delayed.json", R"({"fx_chain": [)" + chain + "]}"), events);
        ASSERT_EQ(served.left.size(), left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            const float wantLeft = i < latency ? 0.0f : left[i - latency];
            const float wantRight = i < latency ? 0.0f : right[i - latency];
            ASSERT_EQ(served.left[i], wantLeft) << "frame " << i;
            ASSERT_EQ(served.right[i], wantRight) << "frame " << i;
        }
    }
}

// A parameter change inside a block cuts it, and the plug-ins run piece by
// piece: the events on both sides of the cut are heard at their frames.
TEST(MidiChains, EventsAroundAParameterChangeInsideABlockKeepTheirFrames)
{
    TempDir dir;
    const std::vector<Event> events = {noteOn(1, 50, 60), noteOn(1, 150, 67), noteOff(2, 20, 67)};
    const std::uint32_t changeAt = blockFrames + 100;
    const Served served = serve(dir.write("synth.json", R"({"fx_chain": [)" + synthEntry() + "]}"), events,
                                [](client::Session& session, std::uint32_t b) {
        if (b != 1)
            return;
        const client::ControlReply found =
            client::askBridge(session.control, session.block, ControlRequest::findParameter, 0, 0, "Level", 10000);
        ASSERT_EQ(found.status, ControlAnswer::done) << client::describeReply(found);
        ParameterRecord record;
        record.slot = 0;
        record.index = found.index;
        record.value = 0.5f;
        record.block = 1;
        record.frame = 100;
        EXPECT_TRUE(client::sendChange(session.control, record));
    });
    std::vector<float> left, right;
    expected(events, 1.0f, left, right);
    ASSERT_EQ(served.left.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(served.left[i], (i < changeAt ? 1.0f : 0.5f) * left[i]) << "frame " << i;
        ASSERT_EQ(served.right[i], right[i]) << "frame " << i;
    }
}

// A record that holds no whole channel message is dropped and counted;
// the good events around it are heard.
TEST(MidiChains, WhatIsNoChannelMessageIsDroppedAndCounted)
{
    TempDir dir;
    const std::vector<Event> good = {noteOn(0, 10, 60), noteOff(2, 0, 60)};
    std::vector<Event> sent = good;
    sent.push_back(Event{1, 5, MidiBytes{{0xf0, 0x7e, 0x00}, 3}});  // SysEx
    sent.push_back(Event{1, 6, MidiBytes{{0x90, 0x80, 0x40}, 3}});  // a data byte with its top bit set
    sent.push_back(Event{1, 7, MidiBytes{{0xc0, 0x05, 0x00}, 3}});  // a program change is two bytes
    sent.push_back(Event{1, 8, MidiBytes{{0x90, 0x40, 0x40}, 0}});  // no bytes
    sent.push_back(Event{1, blockFrames, MidiBytes{{0x90, 0x41, 0x40}, 3}});  // beyond its block
    const Served served = serve(dir.write("synth.json", R"({"fx_chain": [)" + synthEntry() + "]}"), sent);
    std::vector<float> left, right;
    expected(good, 1.0f, left, right);
    ASSERT_EQ(served.left.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_EQ(served.left[i], left[i]) << "frame " << i;
    EXPECT_EQ(served.ignored, 5u);
}

}  // namespace
}  // namespace tarvo
