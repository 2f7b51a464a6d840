// Parameters moved while the real bridge serves, through the control block:
// a change is heard from its exact frame, values come back, what the bridge
// cannot use is dropped and counted, and requests are answered.
#include "bridge_support.h"
#include "juce_support.h"

#include "client/job_state.h"
#include "job/job_settings.h"
#include "protocol/control_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr std::uint32_t blockFrames = 128;
constexpr float input = 0.25f;

struct Controlled {
    std::mutex mutex;
    std::vector<std::string> lines;
    client::Session session;  // last: its bridge's reader writes `lines` until it goes

    std::vector<std::string> said()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

void open(Controlled& c, const std::string& job, bool control = true)
{
    client::SessionOptions options;
    options.bridgePath = bridgePath();
    options.jobPath = job;
    options.blockPrefix = client::uniqueBlockName("tarvo_ctl");
    options.block.sampleRate = 48000;
    options.block.blockSize = blockFrames;
    options.control = control;
    options.onLine = [&c](const std::string& line) {
        const std::lock_guard<std::mutex> lock(c.mutex);
        c.lines.push_back(line);
    };
    const client::SessionOpened opened = client::openSession(c.session, options);
    ASSERT_TRUE(opened) << opened.error;
}

// Streams `blocks` blocks of a constant input, one at a time; `before(b)`
// runs before block b is posted. The left channel comes back.
std::vector<float> stream(Controlled& c, std::uint32_t blocks, const std::function<void(std::uint32_t)>& before = {})
{
    std::vector<float> out;
    std::vector<float> left(blockFrames, input), right(blockFrames, input), gotLeft(blockFrames), gotRight(blockFrames);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (before)
            before(b);
        EXPECT_TRUE(client::pushBlock(c.session.block, left.data(), right.data(), blockFrames));
        EXPECT_TRUE(client::waitForOutput(c.session.block, 10000)) << "block " << b;
        EXPECT_TRUE(client::popBlock(c.session.block, gotLeft.data(), gotRight.data(), blockFrames));
        out.insert(out.end(), gotLeft.begin(), gotLeft.end());
    }
    return out;
}

client::ControlReply ask(Controlled& c, ControlRequest kind, std::uint32_t slot, std::uint32_t index,
                         const std::string& text)
{
    return client::askBridge(c.session.control, c.session.block, kind, slot, index, text, 10000);
}

// The parameter's index and the normalised value of a text, from the bridge.
std::pair<std::uint32_t, float> resolve(Controlled& c, std::uint32_t slot, const std::string& name, const std::string& units)
{
    const client::ControlReply found = ask(c, ControlRequest::findParameter, slot, 0, name);
    EXPECT_EQ(found.status, ControlAnswer::done) << client::describeReply(found);
    const client::ControlReply value = ask(c, ControlRequest::valueForText, slot, found.index, units);
    EXPECT_EQ(value.status, ControlAnswer::done) << client::describeReply(value);
    return {found.index, value.value};
}

ParameterRecord change(std::uint32_t slot, std::uint32_t index, float value, std::uint32_t block, std::uint32_t frame)
{
    ParameterRecord record;
    record.slot = slot;
    record.index = index;
    record.value = value;
    record.block = block;
    record.frame = frame;
    return record;
}

std::string jobWith(TempDir& dir, const std::string& slots)
{
    return dir.write("job.json", R"({"sample_rate": 48000, "block_size": 128, "fx_chain": [)" + slots + "]}");
}

std::string slotOf(const std::string& bundle, const std::string& more = "")
{
    return R"({"type": "vst3", "path": ")" + bundle + R"(")" + more + "}";
}

// A gain moved inside block 3 is heard from that very frame; the blocks
// before keep the old gain, the ones after the new.
struct FrameCase {
    const char* name;
    std::function<std::string()> bundle;
    const char* parameter;
    const char* from;  // in the plug-in's units
    const char* to;
    double fromGain;
    double toGain;
};

class ChangeAtFrame : public testing::TestWithParam<std::tuple<FrameCase, std::uint32_t>> {};

TEST_P(ChangeAtFrame, IsHeardFromThatFrame)
{
    const FrameCase& plugin = std::get<0>(GetParam());
    const std::uint32_t frame = std::get<1>(GetParam());
    if (plugin.bundle().empty())
        GTEST_SKIP() << "Debian's zam-plugins exist as Linux plug-ins only";
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(plugin.bundle(),
        std::string(R"(, "parameters": {")") + plugin.parameter + R"(": ")" + plugin.from + R"("})"))));
    ASSERT_TRUE(client::controlAttached(c.session.control));
    const auto [index, value] = resolve(c, 0, plugin.parameter, plugin.to);

    const std::vector<float> out = stream(c, 6, [&, index = index, value = value](std::uint32_t b) {
        if (b == 3)
            ASSERT_TRUE(client::sendChange(c.session.control, change(0, index, value, 3, frame)));
    });
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool changed = i >= 3 * blockFrames + frame;
        ASSERT_NEAR(out[i], input * (changed ? plugin.toGain : plugin.fromGain), 1e-4)
            << "frame " << i << " (block " << i / blockFrames << ", frame " << i % blockFrames << ")";
    }

    // The engine side hears the change as the bridge applied it.
    bool told = false;
    ParameterRecord back;
    while (client::nextValue(c.session.control, back))
        if (back.origin == static_cast<std::uint32_t>(ValueOrigin::engine) && back.index == index)
            told = back.block == 3 && back.frame == frame && back.value == value;
    EXPECT_TRUE(told);
    EXPECT_EQ(client::closeSession(c.session).exitCode, 0);
}

std::string zamEq()
{
#ifdef _WIN32
    return {};
#else
    return "/usr/lib/vst3/ZamEQ2.vst3";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, ChangeAtFrame,
    testing::Combine(
        testing::Values(FrameCase{"juce_gain", testGainBundle, "Gain", "1", "0.5", 1.0, 0.5},
                        FrameCase{"dpf_gain", dpfGainBundle, "Gain", "0.5", "1.5", 0.5, 1.5},
                        FrameCase{"zam_eq_master", zamEq, "Master Gain", "0", "-6", 1.0, std::pow(10.0, -6.0 / 20.0)}),
        testing::Values(0u, 1u, 100u, blockFrames - 1)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_frame_" + std::to_string(std::get<1>(info.param));
    });

// Changes written ahead for three blocks in a row wait for their blocks.
TEST(ParameterChanges, ConsecutiveBlocksEachAtTheirFrame)
{
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(testGainBundle()))));
    const auto [index, half] = resolve(c, 0, "Gain", "0.5");
    const float twice = resolve(c, 0, "Gain", "2").second;
    const float triple = resolve(c, 0, "Gain", "3").second;
    ASSERT_TRUE(client::sendChange(c.session.control, change(0, index, half, 2, 10)));
    ASSERT_TRUE(client::sendChange(c.session.control, change(0, index, twice, 3, 20)));
    ASSERT_TRUE(client::sendChange(c.session.control, change(0, index, triple, 4, 0)));
    const std::vector<float> out = stream(c, 6);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t b = i / blockFrames, f = i % blockFrames;
        double gain = 1.0;
        if (b >= 4)
            gain = 3.0;
        else if (b == 3)
            gain = f >= 20 ? 2.0 : 0.5;
        else if (b == 2 && f >= 10)
            gain = 0.5;
        ASSERT_NEAR(out[i], input * gain, 1e-6) << "block " << b << " frame " << f;
    }
}

// Changes for one block written in any order apply in frame order; of two
// at the same frame the one written last wins.
TEST(ParameterChanges, ChangesOfOneBlockApplyInFrameOrder)
{
    struct Case {
        std::vector<std::pair<std::uint32_t, const char*>> written;  // frame, gain in the plug-in's units
        std::vector<std::pair<std::uint32_t, double>> heard;        // from frame, gain
    };
    const Case cases[] = {
        {{{100, "2"}, {10, "0"}}, {{0, 1.0}, {10, 0.0}, {100, 2.0}}},
        {{{50, "3"}, {50, "0.5"}}, {{0, 1.0}, {50, 0.5}}},
        {{{120, "3"}, {60, "2"}, {5, "0.5"}, {60, "0.25"}}, {{0, 1.0}, {5, 0.5}, {60, 0.25}, {120, 3.0}}},
    };
    for (const Case& k : cases) {
        TempDir dir;
        Controlled c;
        ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(testGainBundle()))));
        std::vector<ParameterRecord> records;
        for (const auto& [frame, gain] : k.written) {
            const auto [index, value] = resolve(c, 0, "Gain", gain);
            records.push_back(change(0, index, value, 1, frame));
        }
        const std::vector<float> out = stream(c, 2, [&](std::uint32_t b) {
            if (b == 1)
                for (const ParameterRecord& record : records)
                    ASSERT_TRUE(client::sendChange(c.session.control, record));
        });
        for (std::size_t h = 0; h < k.heard.size(); ++h) {
            const std::uint32_t end = h + 1 < k.heard.size() ? k.heard[h + 1].first : blockFrames;
            for (std::uint32_t f = k.heard[h].first; f < end; ++f)
                ASSERT_NEAR(out[blockFrames + f], input * k.heard[h].second, 1e-6)
                    << "frame " << f << " of the case written first at frame " << k.written[0].first;
        }
        EXPECT_EQ(client::closeSession(c.session).exitCode, 0);
    }
}

// What the bridge cannot use is dropped and counted, the rest still applied:
// a bypassed slot, a slot beyond the chain, an index out of range, a NaN, a
// value beyond 0..1, a frame beyond the block.
TEST(ParameterChanges, UnusableChangesAreIgnoredAndCounted)
{
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(testGainBundle(), R"(, "bypass": true)") + ", " + slotOf(dpfGainBundle()))));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const ParameterRecord& bad : {change(0, 0, 0.1f, 1, 0), change(7, 0, 0.1f, 1, 0), change(1, 999, 0.1f, 1, 0),
                                       change(1, 0, nan, 1, 0), change(1, 0, 1.5f, 1, 0), change(1, 0, 0.1f, 1, blockFrames)})
        ASSERT_TRUE(client::sendChange(c.session.control, bad));
    ASSERT_TRUE(client::sendChange(c.session.control, change(1, 0, 1.0f, 2, 0)));  // gain 2 from block 2
    const std::vector<float> out = stream(c, 3);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], input * (i < 2 * blockFrames ? 0.5 : 2.0), 1e-6) << i;
    EXPECT_EQ(client::ignoredChanges(c.session.control), 6u);
    EXPECT_TRUE(waitFor([&] {
        return !linesStartingWith(c.said(), "[TarvoLoop] parameter changes ignored=6 (no such slot, parameter or "
                                            "value=5, frame beyond its block=1, block far ahead=0) late=0").empty();
    }, 10000));
    EXPECT_EQ(client::closeSession(c.session).exitCode, 0);
}

// A change for a block already served is applied with the next one.
TEST(ParameterChanges, ALateChangeLandsAtTheNextBlock)
{
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(dpfGainBundle()))));
    const std::vector<float> out = stream(c, 4, [&](std::uint32_t b) {
        if (b == 2)
            ASSERT_TRUE(client::sendChange(c.session.control, change(0, 0, 1.0f, 0, 50)));
    });
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], input * (i < 2 * blockFrames ? 0.5 : 2.0), 1e-6) << i;
    EXPECT_EQ(client::lateChanges(c.session.control), 1u);
}

// A parameter the job automates and the engine moves: the engine's value
// holds until the job's next breakpoint, then the automation goes on.
TEST(ParameterChanges, TheEnginesValueHoldsUntilTheNextBreakpoint)
{
    TempDir dir;
    Controlled c;
    // 48 kHz, 128 frames: a block lasts 2.67 ms; the breakpoint at 0.2 s
    // falls in block 75.
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(dpfGainBundle(), R"(, "automation": {"Gain": [[0, 1], [0.2, 1], [0.4, 2]]})"))));
    const std::vector<float> out = stream(c, 120, [&](std::uint32_t b) {
        if (b == 10)
            ASSERT_TRUE(client::sendChange(c.session.control, change(0, 0, 0.25f, 10, 0)));  // gain 0.5
    });
    auto gainAt = [&](std::size_t block) { return out[block * blockFrames] / input; };
    EXPECT_NEAR(gainAt(5), 1.0, 1e-6);
    EXPECT_NEAR(gainAt(10), 0.5, 1e-6);
    EXPECT_NEAR(gainAt(70), 0.5, 1e-6);  // 0.187 s: still held
    const double seconds = 110.0 * blockFrames / 48000.0;
    EXPECT_NEAR(gainAt(110), 1.0 + (seconds - 0.2) / 0.2, 0.01);  // the lane again

    // The automation's moves are told as such.
    ParameterRecord value;
    int byAutomation = 0;
    while (client::nextValue(c.session.control, value))
        byAutomation += value.origin == static_cast<std::uint32_t>(ValueOrigin::automation) ? 1 : 0;
    EXPECT_GT(byAutomation, 10);
}

// Requests: names, values in the plug-in's units, and the state written as
// a job that the client merges into the engine's own.
TEST(ParameterChanges, RequestsAreAnswered)
{
    TempDir dir;
    Controlled c;
    const std::string job = jobWith(dir, slotOf(testGainBundle(), R"(, "parameters": {"Gain": 2}, "automation": {"Slow": [[0, 0]]})")
                                         + ", " + slotOf(dpfGainBundle(), R"(, "bypass": true)"));
    ASSERT_NO_FATAL_FAILURE(open(c, job));
    const client::ControlReply read = ask(c, ControlRequest::readParameter, 0, 0, "");
    ASSERT_EQ(read.status, ControlAnswer::done);
    EXPECT_FLOAT_EQ(read.value, 0.5f);
    EXPECT_EQ(read.text.substr(0, 5), "Gain\n");
    EXPECT_EQ(ask(c, ControlRequest::findParameter, 0, 0, "Nope").status, ControlAnswer::noSuchParameter);
    EXPECT_EQ(ask(c, ControlRequest::findParameter, 1, 0, "Gain").status, ControlAnswer::noSuchSlot);  // bypassed
    EXPECT_EQ(ask(c, ControlRequest::readParameter, 0, 999, "").status, ControlAnswer::noSuchParameter);
    const client::ControlReply three = ask(c, ControlRequest::valueForText, 0, 0, "3");
    EXPECT_EQ(three.status, ControlAnswer::done);
    EXPECT_FLOAT_EQ(three.value, 0.75f);
    EXPECT_EQ(ask(c, static_cast<ControlRequest>(99), 0, 0, "").status, ControlAnswer::badRequest);

    ASSERT_TRUE(client::sendChange(c.session.control, change(0, 0, 0.75f, 0, 0)));  // gain 3
    stream(c, 2);
    const std::string statePath = (dir.path / "state.json").string();
    const client::ControlReply saved = ask(c, ControlRequest::saveState, 0, 0, statePath);
    ASSERT_EQ(saved.status, ControlAnswer::done) << client::describeReply(saved);
    EXPECT_EQ(ask(c, ControlRequest::saveState, 0, 0, (dir.path / "no" / "such" / "x.json").string()).status,
              ControlAnswer::cannotWrite);

    // The engine's job with the gain's state, its parameters gone, the rest
    // (automation, the bypassed slot) as they were.
    std::string error;
    const std::string merged = client::jobWithChainState(readJobText(job), readJobText(statePath), error);
    ASSERT_FALSE(merged.empty()) << error;
    EXPECT_EQ(merged.find("\"parameters\""), std::string::npos) << merged;
    EXPECT_NE(merged.find("\"Slow\""), std::string::npos) << merged;
    EXPECT_NE(merged.find("\"bypass\": true"), std::string::npos) << merged;
    Controlled again;
    ASSERT_NO_FATAL_FAILURE(open(again, dir.write("merged.json", merged)));
    const std::vector<float> out = stream(again, 1);
    EXPECT_NEAR(out[0], input * 3.0, 1e-6);
}

// A request the engine gave up on, whose words it is already writing over
// with its next one: the bridge acts on neither half of what it reads, and
// answers the next request once it is written whole.
TEST(ParameterChanges, ARequestWrittenOverIsNotActedOn)
{
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(testGainBundle()))));
    ASSERT_TRUE(client::controlAttached(c.session.control));
    std::uint8_t* view = c.session.control.mapping.view;
    const std::uint32_t last = loadWord(view, ControlWord::requestCount);
    // Request last + 1 stands published, with the kind and text of the one
    // after it half written: a state file where the next request's text says.
    const std::string torn = (dir.path / "torn.json").string();
    storeWord(view, ControlWord::requestStarted, last + 2);
    ASSERT_TRUE(setControlText(view, true, torn));
    storeWord(view, ControlWord::requestKind, static_cast<std::uint32_t>(ControlRequest::saveState));
    storeWord(view, ControlWord::requestCount, last + 1, std::memory_order_release);
    stream(c, 20);
    EXPECT_FALSE(std::filesystem::exists(torn));
    EXPECT_EQ(loadWord(view, ControlWord::answerCount), last);
    const client::ControlReply found = ask(c, ControlRequest::findParameter, 0, 0, "Gain");
    EXPECT_EQ(found.status, ControlAnswer::done) << client::describeReply(found);
    EXPECT_EQ(loadWord(view, ControlWord::answerCount), last + 2);
}

// A new format loads the plug-ins again; the values moved before hold.
TEST(ParameterChanges, ValuesHoldAcrossANewFormat)
{
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(dpfGainBundle()))));
    ASSERT_TRUE(client::sendChange(c.session.control, change(0, 0, 0.75f, 1, 0)));  // gain 1.5
    const std::vector<float> before = stream(c, 2);
    EXPECT_NEAR(before[blockFrames], input * 1.5, 1e-6);
    ASSERT_TRUE(waitFor([&] { return client::inputDrained(c.session.block); }));
    client::requestFormat(c.session.block, 44100, 64);
    ASSERT_TRUE(waitFor([&] { return !linesStartingWith(c.said(), "[TarvoLoop] re-prepared sr=44100 block=64").empty(); }));
    std::vector<float> in(64, input), left(64), right(64);
    ASSERT_TRUE(client::pushBlock(c.session.block, in.data(), in.data(), 64));
    ASSERT_TRUE(client::waitForOutput(c.session.block, 10000));
    ASSERT_TRUE(client::popBlock(c.session.block, left.data(), right.data(), 64));
    EXPECT_NEAR(left[0], input * 1.5, 1e-6) << "the job's gain came back with the new format";
}

// Without "control" the bridge opens no control block, and says nothing of one.
TEST(ParameterChanges, ABridgeNotAskedLeavesTheControlBlockAlone)
{
    TempDir dir;
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(open(c, jobWith(dir, slotOf(dpfGainBundle())), false));
    ASSERT_TRUE(client::createControlBlock(c.session.control, c.session.block.mapping.name));
    stream(c, 2);
    EXPECT_FALSE(client::controlAttached(c.session.control));
    EXPECT_TRUE(ask(c, ControlRequest::readParameter, 0, 0, "").unserved);
    EXPECT_TRUE(linesStartingWith(c.said(), "[TarvoLoop] control").empty());
}

}  // namespace
}  // namespace tarvo
