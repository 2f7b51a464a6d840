// tarvo_live on one chain under a real JACK server: jackd's dummy driver at
// 48 kHz and 128 frames, started by the fixture under a name of its own. A
// player client plays a known signal into tarvo_live and a recorder client
// records what comes back, both counting the frames of the cycles they run
// from the same one on, so that the output is compared with the input sample
// by sample.
#include "bridge_support.h"
#include "chain_play.h"
#include "jack_clients.h"
#include "jack_fixture.h"
#include "jack_server.h"
#include "juce_support.h"

#include "client/offline_render.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <regex>

namespace tarvo {
namespace {

using namespace testing_support;

// Starts tarvo_live on `job` (with `extra` options), waits until it says
// `ready` (a regular expression), plays `run`'s input through it, records
// its output, stops it with SIGINT and collects its lines and exit.
void playThroughLive(LiveRun& run, const std::string& job, const std::vector<std::string>& extra,
                     const std::string& ready = "^tarvo_live: wet: ", std::uint32_t periodFrames = period)
{
    JackServer server(periodFrames);
    TestClient player, recorder;
    player.messages = run.messages;
    ASSERT_TRUE(waitFor([&] { return openTestClient(player, "player", true); }, 30000)) << "jackd did not come up";
    player.left = run.inLeft;
    player.right = run.inRight;
    recorder.left.assign(run.inLeft.size(), 0.0f);
    recorder.right.assign(run.inLeft.size(), 0.0f);
    recorder.clock = &player;
    ASSERT_TRUE(openTestClient(recorder, "recorder", false));

    client::BridgeProcess live;
    std::vector<std::string> arguments{job, "--name", "live", "--bridge", bridgePath(),
                                       "--in", "player:out_1,player:out_2", "--out", "recorder:in_1,recorder:in_2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ASSERT_TRUE(client::startBridge(live, TARVO_LIVE_PATH, arguments));
    const std::regex readyLine(ready);
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& line : client::bridgeErrorLines(live))
            if (std::regex_search(line, readyLine))
                return true;
        return false;
    }, 60000)) << testing::PrintToString(client::bridgeErrorLines(live));
    ASSERT_TRUE(waitFor([&] { return jack_port_connected(recorder.ports[0]) > 0 && jack_port_connected(recorder.ports[1]) > 0; }));

    player.go.store(true);
    ASSERT_TRUE(waitFor([&] { return recorder.done.load() >= recorder.left.size(); }, 120000));
    kill(static_cast<pid_t>(live.child.pid), SIGINT);
    ASSERT_TRUE(client::waitBridge(live, 60000));
    run.outLeft = recorder.left;
    run.outRight = recorder.right;
    run.lines = client::bridgeErrorLines(live);
    run.exit = live.exit;
}

std::string gainJob(const TempDir& dir, const std::vector<std::pair<std::string, float>>& parameters)
{
    return dir.write("gain.json", testGainJobText(parameters));
}

// The chain's crossfades: into its block (at the gains `gainAt` gives) from
// the dry input, over the block that follows a miss; and out of the last
// wet sample into the dry input, over a missed block after a wet one.
template <typename GainAt>
bool fadesIn(const LiveRun& run, std::size_t start, GainAt gainAt)
{
    const float scale = 1.0f / static_cast<float>(period);
    for (std::size_t i = start; i < start + period; ++i) {
        const float dry = run.inLeft[i], wet = dry * gainAt(i);
        const float expected = dry + static_cast<float>(i - start + 1) * scale * (wet - dry);
        if (std::abs(run.outLeft[i] - expected) > 1e-6f * (1.0f + std::abs(wet)))
            return false;
    }
    return true;
}

bool fadesOut(const LiveRun& run, std::size_t start)
{
    if (start == 0)
        return false;
    const float scale = 1.0f / static_cast<float>(period);
    const float step = run.outLeft[start - 1] - run.inLeft[start - 1];
    for (std::size_t i = start; i < start + period; ++i) {
        const float expected = run.inLeft[i] + (1.0f - static_cast<float>(i - start + 1) * scale) * step;
        if (std::abs(run.outLeft[i] - expected) > 1e-6f * (1.0f + std::abs(step)))
            return false;
    }
    return true;
}

TEST(LiveUnderJack, APassThroughChainGivesTheInputBackBitForBit)
{
    TempDir dir;
    LiveRun run = signal(3.0);
    playThroughLive(run, dir.write("pass.json", R"({"fx_chain": []})"), {});
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_EQ(summaryOf(run).latency, 0);
    EXPECT_EQ(run.outLeft, run.inLeft);
    EXPECT_EQ(run.outRight, run.inRight);
}

// Any period a server runs with (PipeWire's JACK uses 480, 960 or 1000
// frames) is served: in whole blocks where the period allows, through a
// re-blocking buffer otherwise, which delays by what it reports.
struct PeriodCase {
    std::uint32_t period;
    long long addedLatency;
};

class LiveUnderJackPeriods : public testing::TestWithParam<PeriodCase> {};

TEST_P(LiveUnderJackPeriods, APassThroughChainGivesTheInputBackBitForBit)
{
    TempDir dir;
    LiveRun run = signal(3.0);
    playThroughLive(run, dir.write("pass.json", R"({"fx_chain": []})"), {}, "^tarvo_live: wet: ", GetParam().period);
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const Summary summary = summaryOf(run);
    EXPECT_EQ(summary.latency, GetParam().addedLatency);
    EXPECT_EQ(summary.state, "wet");
    const auto shift = static_cast<std::size_t>(GetParam().addedLatency);
    ASSERT_GT(run.inLeft.size(), shift);
    const std::vector<float> expectedLeft(run.inLeft.begin(), run.inLeft.end() - static_cast<std::ptrdiff_t>(shift));
    const std::vector<float> expectedRight(run.inRight.begin(), run.inRight.end() - static_cast<std::ptrdiff_t>(shift));
    EXPECT_EQ(std::vector<float>(run.outLeft.begin() + static_cast<std::ptrdiff_t>(shift), run.outLeft.end()), expectedLeft);
    EXPECT_EQ(std::vector<float>(run.outRight.begin() + static_cast<std::ptrdiff_t>(shift), run.outRight.end()), expectedRight);
}

INSTANTIATE_TEST_SUITE_P(Periods, LiveUnderJackPeriods,
                         testing::Values(PeriodCase{480, 0}, PeriodCase{1000, 0}, PeriodCase{1024, 0},
                                         PeriodCase{2048, 0}, PeriodCase{1021, 255}),
                         [](const auto& info) { return "period_" + std::to_string(info.param.period); });

// The zam chain live gives what the offline render (tarvo_render's core)
// gives of the same input, shifted by the chain's latency; a block the chain
// missed its deadline for is the dry input instead (at most one blend more
// for each), and the summary counts them.
struct JackChainCase {
    const char* name;
    const char* chain;  // null: examples/master.json
};

class LiveUnderJackChains : public testing::TestWithParam<JackChainCase> {};

// The README's zam chain (VST3), and zam's compressor as LV2 before its
// maximiser as VST3 in one chain, live as they render offline.
TEST_P(LiveUnderJackChains, GiveWhatTheOfflineRenderGives)
{
    TempDir dir;
    const std::string job = GetParam().chain == nullptr
                                ? std::string(PROJECT_SOURCE_DIR "/examples/master.json")
                                : dir.write("chain.json", std::string(R"({"fx_chain": )") + GetParam().chain + "}");
    LiveRun run = signal(4.0);
    playThroughLive(run, job, {"--mode", "pipelined"});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const Summary summary = summaryOf(run);

    std::vector<float> left, right;
    const client::OfflineOptions options = offlineOptionsFor(job, rate, period);
    const client::OfflineRender rendered =
        client::renderOffline(options, run.inLeft.data(), run.inRight.data(), run.inLeft.size(), left, right);
    ASSERT_EQ(rendered.end, client::RenderEnd::done) << rendered.error;
    EXPECT_EQ(summary.latency, rendered.latency + period) << "the chain's latency and the pipeline's block";

    const auto shift = static_cast<std::size_t>(summary.latency);
    std::size_t mismatched = 0, compared = 0;
    for (std::size_t start = shift; start + period <= run.outLeft.size(); start += period) {
        ++compared;
        for (std::size_t i = start; i < start + period; ++i)
            if (run.outLeft[i] != left[i - shift] || run.outRight[i] != right[i - shift]) {
                ++mismatched;
                break;
            }
    }
    EXPECT_GT(compared, 1000u);
    // The chain heard every block (a late bridge's input waits for room).
    EXPECT_EQ(summary.unheard, 0u);
    EXPECT_LE(mismatched, 2 * summary.fallback) << "blocks differ beyond what the fallback explains: "
                                                << testing::PrintToString(run.lines);
}

INSTANTIATE_TEST_SUITE_P(Chains, LiveUnderJackChains, testing::Values(
    JackChainCase{"zam_vst3", nullptr},
    JackChainCase{"zam_lv2_and_vst3", R"([{"type": "lv2", "path": "urn:zamaudio:ZamCompX2",
                                          "parameters": {"Threshold": -18, "Ratio": 4}},
                                         {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

struct JackFaultCase {
    const char* name;
    float marker;
    const char* said;  // the event line
};

class LiveUnderJackFaults : public testing::TestWithParam<JackFaultCase> {};

// A crash or a hang in the middle: the dry input fills the gap (never a
// silent block), a fresh bridge takes over, and the chain is wet again.
TEST_P(LiveUnderJackFaults, TheFallbackFillsTheGapAndTheChainIsWetAgain)
{
    TempDir dir;
    LiveRun run = signal(5.0, GetParam().marker, rate);
    playThroughLive(run, gainJob(dir, {{"Gain", 0.125f}}), {});
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const Summary summary = summaryOf(run);
    EXPECT_EQ(summary.restarts, 1u) << testing::PrintToString(run.lines);
    EXPECT_EQ(summary.state, "wet");
    EXPECT_TRUE(saidLine(run, GetParam().said)) << testing::PrintToString(run.lines);
    const std::vector<BlockKind> kinds = blockKinds(run.inLeft, run.outLeft, 0.5f, 0, period);
    for (std::size_t b = 0; b < kinds.size(); ++b)
        ASSERT_NE(kinds[b], BlockKind::wrong) << "block " << b;
    const std::size_t markerBlock = rate / period;
    EXPECT_NE(kinds[markerBlock], BlockKind::wet);
    EXPECT_GT(std::count(kinds.begin() + static_cast<std::ptrdiff_t>(markerBlock) + 1, kinds.end(), BlockKind::wet), 0)
        << "never wet again";
}

INSTANTIATE_TEST_SUITE_P(Faults, LiveUnderJackFaults, testing::Values(
    JackFaultCase{"crash", 12345.0f, "^tarvo_live: crashed: bridge crashed \\(signal 11\\): \\[CRASH\\] tarvo_bridge exception code=0xc0000005"},
    JackFaultCase{"hang", 23456.0f, "^tarvo_live: hung: no output for 500 ms while blocks were pending$"}),
    [](const auto& info) { return std::string(info.param.name); });

// A controller turns the plug-in's knob: controller 7 on channel 1 mapped
// to the test plug-in's Gain; the value 127 (gain 4) from frame 37 of block
// 375, exactly there, and the value 0 (silence) a second later.
TEST(LiveUnderJack, AMidiControllerMovesAParameterAtItsEventsFrame)
{
    TempDir dir;
    LiveRun run = signal(3.0);
    const std::uint64_t loud = 375 * period + 37, silent = 750 * period + 5;
    run.messages = {{loud, {0xb0, 7, 127}}, {silent, {0xb0, 7, 0}}, {loud + 10, {0xb1, 7, 0}}, {loud + 20, {0xb0, 8, 0}}};
    playThroughLive(run, gainJob(dir, {{"Gain", 0.125f}}),
                    {"--midi", "player:midi_out", "--map", "ch 1 cc 7 = 0:Gain", "--map", "cc 9 = 0:Nope"},
                    "^tarvo_live: mapped cc 7 on channel 1 to slot 0 \"Gain\"");
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_TRUE(saidLine(run, "^tarvo_live: cannot map cc 9 to slot 0 \"Nope\": no such parameter$"));
    // Each stretch is the input at its gain wherever the chain was in time.
    auto gainAt = [&](std::size_t i) { return i < loud ? 0.5f : i < silent ? 4.0f : 0.0f; };
    std::size_t wet[3] = {0, 0, 0}, other = 0;
    for (std::size_t start = 0; start + period <= run.outLeft.size(); start += period) {
        bool isWet = true, isDry = true;
        for (std::size_t i = start; i < start + period; ++i) {
            isWet = isWet && run.outLeft[i] == run.inLeft[i] * gainAt(i);
            isDry = isDry && run.outLeft[i] == run.inLeft[i];
        }
        // The blocks the messages fall in change gain at their very frame,
        // also when they fade in from a miss just before; a miss there gives
        // the dry input, or the fade out to it after a wet block.
        if (start / period == 375 || start / period == 750)
            EXPECT_TRUE(isWet || isDry || fadesIn(run, start, gainAt) || fadesOut(run, start))
                << "block " << start / period;
        if (isWet)
            ++wet[start < loud ? 0 : start < silent ? 1 : 2];
        else if (!isDry)
            ++other;
    }
    EXPECT_GT(wet[0], 100u);
    EXPECT_GT(wet[1], 100u);
    EXPECT_GT(wet[2], 100u);
    // Only a miss blends: the fade out of the chain, and the fade back in.
    EXPECT_LE(other, 2 * summaryOf(run).fallback) << "blocks neither the chain at its gain nor the dry input";
}

// An instrument played from a JACK MIDI port: each note from its event's
// frame. The test synth shows the held note (left) and the frames since
// its note-on (right); the input is not heard through it.
TEST(LiveUnderJack, AnInstrumentPlaysTheNotesOfAMidiPortAtTheirFrames)
{
    TempDir dir;
    LiveRun run = signal(3.0);
    const std::uint64_t first = 375 * period + 37, second = 750 * period + 5;
    run.messages = {{first, {0x90, 60, 100}}, {second, {0x90, 72, 100}}};
    const std::string job = dir.write("synth.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfSynthBundle() + R"("}]})");
    playThroughLive(run, job, {"--midi", "player:midi_out"});
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    auto left = [&](std::size_t i) { return i < first ? 0.0f : i < second ? 60.0f / 128.0f : 72.0f / 128.0f; };
    auto right = [&](std::size_t i) {
        return i < first ? 0.0f : static_cast<float>(i - (i < second ? first : second) + 1);
    };
    std::size_t exact[3] = {0, 0, 0};
    for (std::size_t start = 0; start + period <= run.outLeft.size(); start += period) {
        bool isExact = true;
        for (std::size_t i = start; i < start + period; ++i)
            isExact = isExact && run.outLeft[i] == left(i) && run.outRight[i] == right(i);
        if (isExact)
            ++exact[start < first ? 0 : start < second ? 1 : 2];
    }
    EXPECT_GT(exact[0], 100u) << "silence before the first note";
    EXPECT_GT(exact[1], 100u) << "note 60 from its frame";
    EXPECT_GT(exact[2], 100u) << "note 72 from its frame";
}

// A chain that crashes while loading: tarvo_live gives up after its
// restarts, plays the dry input throughout, and ends non-zero.
TEST(LiveUnderJack, AChainThatCrashesWhileLoadingStaysDryAndEndsNonZero)
{
    TempDir dir;
    LiveRun run = signal(1.0);
    playThroughLive(run, gainJob(dir, {{"Crash on load", 1.0f}}), {}, "^tarvo_live: gave up: ");
    EXPECT_EQ(run.exit.exitCode, 3) << testing::PrintToString(run.lines);
    EXPECT_EQ(summaryOf(run).state, "failed");
    EXPECT_EQ(summaryOf(run).restarts, 3u);
    EXPECT_EQ(run.outLeft, run.inLeft);
    EXPECT_EQ(run.lines.back(), "tarvo_live: the chain never came up");
}

// A user who starts tarvo_live and the server together: tarvo_live, started
// first, waits for the server and serves once it is there.
TEST(LiveUnderJack, WaitsForAServerStartedJustAfterIt)
{
    TempDir dir;
    setenv("JACK_DEFAULT_SERVER", ("tarvo_test_" + std::to_string(currentProcessId())).c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    client::BridgeProcess live;
    ASSERT_TRUE(client::startBridge(live, TARVO_LIVE_PATH,
                                    {dir.write("pass.json", R"({"fx_chain": []})"), "--bridge", bridgePath()}));
    sleepMilliseconds(1000);
    ASSERT_FALSE(client::waitBridge(live, 0)) << "it gave up at once: " << testing::PrintToString(client::bridgeErrorLines(live));
    JackServer server;  // the same name
    const std::regex wet("^tarvo_live: wet: ");
    EXPECT_TRUE(waitFor([&] {
        for (const std::string& line : client::bridgeErrorLines(live))
            if (std::regex_search(line, wet))
                return true;
        return false;
    }, 60000)) << testing::PrintToString(client::bridgeErrorLines(live));
    kill(static_cast<pid_t>(live.child.pid), SIGINT);
    ASSERT_TRUE(client::waitBridge(live, 60000));
    EXPECT_EQ(live.exit.exitCode, 0) << testing::PrintToString(client::bridgeErrorLines(live));
}

}  // namespace
}  // namespace tarvo
