// The live chain's supervision against the real bridge: a crash or a hang
// in the middle, a chain that crashes while loading, latency and format
// changes, and closing a chain whose audio thread ended inside a call.
#include "bridge_support.h"
#include "chain_play.h"
#include "juce_support.h"
#include "live_chain_fixture.h"
#include "live_events.h"

#include "client/detail/live_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// ---- supervision -------------------------------------------------------------

struct FaultCase {
    const char* name;
    float marker;  // the test plug-in crashes or stalls on a block holding it
};

class LiveFaults : public testing::TestWithParam<FaultCase> {};

// A crash or a hang in the middle: the fallback fills the gap at once, a
// fresh bridge with the same job is swapped in, and the chain is wet again.
TEST_P(LiveFaults, FallBackThenGoWetAgainInAFreshBridge)
{
    TempDir dir;
    client::LiveOptions options = liveOptionsFor(gainJob(dir, {{"Gain", 0.125f}}), rate, period);
    EventLog log;
    log.listen(options);
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    makeInput(played, rate * 4, GetParam().marker, rate / 2);
    play(*chain, played);

    EXPECT_EQ(played.status.restarts, 1u);
    EXPECT_EQ(played.status.state, client::LiveState::wet);
    const std::vector<BlockKind> kinds = blockKinds(played.inLeft, played.outLeft, 0.5f, 0, period);
    const std::size_t markerBlock = rate / 2 / period;
    const auto wetAfter =
        std::count(kinds.begin() + static_cast<std::ptrdiff_t>(markerBlock) + 1, kinds.end(), BlockKind::wet);
    EXPECT_GT(wetAfter, 0) << "never wet again";
    EXPECT_NE(kinds[markerBlock], BlockKind::wet);
    EXPECT_LT(played.longestCallNanos, 100'000'000);
    const std::vector<client::LiveEvent::Kind> events = log.kinds();
    EXPECT_NE(std::find(events.begin(), events.end(), GetParam().marker == 12345.0f ? client::LiveEvent::crashed
                                                                                     : client::LiveEvent::hung),
              events.end());
    if (GetParam().marker == 12345.0f)
        EXPECT_EQ(played.status.lastCrashLine.rfind("[CRASH] tarvo_bridge exception code=0xc0000005", 0), 0u)
            << played.status.lastCrashLine;
}

INSTANTIATE_TEST_SUITE_P(Faults, LiveFaults,
                         testing::Values(FaultCase{"crash", 12345.0f}, FaultCase{"hang", 23456.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef TARVO_TEST_LV2_DIR
// A chain of both formats: the JUCE test gain (VST3, 0.5) then the DPF
// test gain built as LV2 (0.25, set by name). Live it is exactly their
// product, and after a crash of the first the fresh bridge restores the
// LV2 plug-in's value too.
TEST(LiveChain, AChainOfVst3AndLv2PlaysWetAndComesBackAfterACrash)
{
    TempDir dir;
    const std::string preset = makePresetBase64(testGainBundle(), {{"Gain", 0.125f}});
    const std::string job = dir.write("both.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                       R"(", "preset_b64": ")" + preset + R"("},
                                                       {"type": "lv2", "path": ")" TARVO_TEST_LV2_DIR
                                                       R"(/TarvoDpfGain.lv2", "parameters": {"Gain": 0.25}}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    makeInput(played, rate * 3, 12345.0f, rate);
    play(*chain, played);
    EXPECT_EQ(played.status.restarts, 1u);
    const std::vector<BlockKind> kinds = blockKinds(played.inLeft, played.outLeft, 0.125f, 0, period);
    const std::size_t markerBlock = rate / period;
    EXPECT_GT(std::count(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(markerBlock), BlockKind::wet),
              static_cast<std::ptrdiff_t>(markerBlock / 2));
    EXPECT_GT(std::count(kinds.begin() + static_cast<std::ptrdiff_t>(markerBlock) + 1, kinds.end(), BlockKind::wet), 0)
        << "never wet again";
    const auto neither = std::count_if(kinds.begin(), kinds.end(),
                                       [](BlockKind kind) { return kind != BlockKind::wet && kind != BlockKind::dry; });
    EXPECT_LE(static_cast<std::size_t>(neither), 2 * played.status.fallbackBlocks)
        << "blocks neither the chain at 0.125 nor the dry input, beyond the fallback's fades";
}
#endif

// HostCheck's lookahead steps from 2 to 5 ms half a second in: the bridge
// restarts the plug-in, and the chain's latency (and its dry fallback's
// delay, which lines up with the wet output) follows. HostCheck passes the
// input unchanged, only late, so its output and an aligned fallback are the
// same: blockKinds counts both as `dry`. Long after the change every block
// is the input 240 samples late, wet or not.
// With a deadline of 1 µs a share of the blocks are the fallback, whose
// own delay must then keep the output aligned.
class LatencyChanges : public testing::TestWithParam<std::int64_t> {};

TEST_P(LatencyChanges, AreFollowedByTheChainAndItsFallback)
{
    TempDir dir;
    const std::string job = dir.write("host_check.json", R"({"fx_chain": [{"type": "vst3", "path": ")"
        + hostCheckBundle() + R"(", "parameters": {"Lookahead": 2}, "automation": {"Lookahead": [[0, 2], [0.5, 2], [0.5, 5]]}}]})");
    client::LiveOptions options = liveOptionsFor(job, rate, period);
    options.deadlineMicros = GetParam();
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    EXPECT_EQ(client::liveLatency(*chain), 96);
    Played played;
    makeInput(played, rate * 2);
    play(*chain, played);
    EXPECT_EQ(client::liveLatency(*chain), 240);
    EXPECT_EQ(chain->dryDelay, 240);
    // (How many blocks miss a deadline of 1 µs depends on how quickly the
    // bridge answers; that some do is what makes the fallback's alignment
    // checked below.)
    if (GetParam() != 0)
        EXPECT_GT(played.status.fallbackBlocks, 0u) << "the fallback played";
    const std::vector<BlockKind> before = blockKinds(played.inLeft, played.outLeft, 1.0f, 96, period);
    const std::vector<BlockKind> after = blockKinds(played.inLeft, played.outLeft, 1.0f, 240, period);
    const std::size_t changeBlock = rate / 2 / period;
    EXPECT_EQ(std::count(before.begin() + 4, before.begin() + static_cast<std::ptrdiff_t>(changeBlock) - 4,
                         BlockKind::dry),
              static_cast<std::ptrdiff_t>(changeBlock) - 8)
        << "96 samples late before the change";
    EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(changeBlock) * 2, after.end(), BlockKind::dry),
              static_cast<std::ptrdiff_t>(after.size() - changeBlock * 2))
        << "240 samples late long after it";
}

INSTANTIATE_TEST_SUITE_P(Deadlines, LatencyChanges, testing::Values(std::int64_t{0}, std::int64_t{1}),
                         [](const auto& info) { return info.param == 0 ? "wet" : "fallback"; });

// A chain that crashes while loading: every fresh bridge crashes too; after
// its restarts the chain gives up, says so, and plays the dry input.
TEST(LiveChain, AChainThatCrashesWhileLoadingGivesUpAndStaysDry)
{
    TempDir dir;
    client::LiveOptions options = liveOptionsFor(gainJob(dir, {{"Crash on load", 1.0f}}), rate, period);
    EventLog log;
    log.listen(options);
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::failed));
    Played played;
    makeInput(played, period * 200);
    play(*chain, played);
    EXPECT_EQ(played.outLeft, played.inLeft);
    EXPECT_EQ(played.status.restarts, 3u);
    EXPECT_EQ(played.status.fallbackBlocks, played.status.blocks);
    EXPECT_EQ(played.status.lastCrashLine.rfind("[CRASH] ", 0), 0u) << played.status.lastCrashLine;
    const std::vector<client::LiveEvent::Kind> events = log.kinds();
    EXPECT_EQ(std::count(events.begin(), events.end(), client::LiveEvent::failedToStart), 4);
    EXPECT_EQ(events.back(), client::LiveEvent::gaveUp);
}

// A new block size asked by the engine: the fallback plays while a bridge
// in that format starts, then the chain is wet at the new size.
TEST(LiveChain, AFormatChangeGoesThroughTheFallback)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(gainJob(dir, {{"Gain", 0.125f}}), rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    // The status says which format the serving bridge was started in.
    EXPECT_EQ(client::readLiveStatus(chain->status).servedRate, rate);
    EXPECT_EQ(client::readLiveStatus(chain->status).servedBlockSize, period);
    client::requestLiveFormat(*chain, 44100, 64);
    Played played;
    makeInput(played, 64 * 700);
    play(*chain, played, 64, 44100);
    EXPECT_EQ(played.status.state, client::LiveState::wet);
    EXPECT_EQ(played.status.restarts, 0u);
    EXPECT_EQ(played.status.servedRate, 44100u);
    EXPECT_EQ(played.status.servedBlockSize, 64u);
    const std::size_t lastBlock = played.outLeft.size() - 1;
    EXPECT_EQ(played.outLeft[lastBlock], 0.5f * played.inLeft[lastBlock]) << "wet at the new size by the end";
}

// The engine's audio thread ended inside a call, between postLive and
// collectLive (JACK cancels a deactivated client's process thread wherever
// it is): closing the chain still ends, its bridge stopped and its block gone.
TEST(LiveChain, ClosesEvenWhenItsAudioThreadEndedInsideACall)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(dir.write("pass.json", R"({"fx_chain": []})"), rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::uint32_t pid = 0;
    std::string block;
    {
        const std::lock_guard<std::mutex> lock(chain->sessionMutex);
        pid = chain->owned->session.bridge.child.pid;
        block = chain->owned->session.block.mapping.name;
    }
    std::vector<float> in(period, 0.1f);
    std::thread audio([&] { client::postLive(*chain, in.data(), in.data(), period, client::liveClockNanos()); });
    audio.join();  // ended without its collectLive
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        chain.reset();
        closed.store(true);
    });
    const bool ended = waitFor([&] { return closed.load(); }, 30000);
    EXPECT_TRUE(ended) << "closing the chain waits for a call that never ends";
    if (!ended) {
        closing.detach();
        return;
    }
    closing.join();
    EXPECT_FALSE(processAlive(pid));
    EXPECT_FALSE(std::filesystem::exists(namedMappingFile(block)));
}

}  // namespace
}  // namespace tarvo
