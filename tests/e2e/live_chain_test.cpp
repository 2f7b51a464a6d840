// The live chain against the real bridge, without an audio server: a thread
// calls processLive every period by the clock, as an audio callback would,
// with a known input; the output is checked sample by sample against what
// the chain and the fallback must give. (Its supervision:
// live_supervision_test.cpp; parameters moved while playing:
// live_parameters_test.cpp.)
#include "bridge_support.h"
#include "chain_play.h"
#include "live_chain_fixture.h"

#include "client/detail/live_chain.h"

#ifdef TARVO_COUNT_ALLOCATIONS
#include "allocation_counter.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// ---- the chain in both modes -------------------------------------------------

struct ModeCase {
    const char* name;
    client::LiveMode mode;
    std::uint32_t pipelineBlocks;
};

class LiveModes : public testing::TestWithParam<ModeCase> {
protected:
    TempDir dir;
};

// The test plug-in at gain 0.5 with 64 samples of latency: every block is
// the chain's output aligned by the whole latency, or the dry input aligned
// the same way, or (next to a switch) a blend of the two; nothing else.
TEST_P(LiveModes, GiveTheChainAlignedByItsLatencyOrTheDryInputAlignedTheSame)
{
    const std::string job = gainJob(dir, {{"Gain", 0.125f}, {"Latency", 64.0f / 4096.0f}});
    client::LiveOptions options = liveOptionsFor(job, rate, period);
    options.mode = GetParam().mode;
    options.pipelineBlocks = GetParam().pipelineBlocks;
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    const std::int64_t latency = 64 + (options.mode == client::LiveMode::pipelined ? options.pipelineBlocks * period : 0);
    EXPECT_EQ(client::liveLatency(*chain), latency);

    Played played;
    makeInput(played, rate * 2);
    play(*chain, played);
    const std::vector<BlockKind> kinds = blockKinds(played.inLeft, played.outLeft, 0.5f, latency, period);
    // A blend is a switch: it never stands alone between two blocks of one
    // source (going over and back takes a blend each way).
    int wet = 0;
    for (std::size_t b = 0; b < kinds.size(); ++b) {
        wet += kinds[b] == BlockKind::wet ? 1 : 0;
        EXPECT_NE(kinds[b], BlockKind::wrong) << "block " << b << " is neither source nor a blend of the two";
        if (kinds[b] == BlockKind::blend && b > 0 && b + 1 < kinds.size() && kinds[b - 1] != BlockKind::blend)
            EXPECT_NE(kinds[b - 1], kinds[b + 1]) << "block " << b << " blends between two blocks of one source";
    }
    EXPECT_GT(wet, 0);
    EXPECT_EQ(played.status.blocks, kinds.size());
    EXPECT_EQ(played.status.state, client::LiveState::wet);
    EXPECT_EQ(played.status.restarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LiveModes,
                         testing::Values(ModeCase{"synchronous", client::LiveMode::synchronous, 1},
                                         ModeCase{"pipelined_1", client::LiveMode::pipelined, 1},
                                         ModeCase{"pipelined_3", client::LiveMode::pipelined, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call the chain cannot take (not whole blocks, or more than a call may
// hold) gets silence, and the status never reads wet meanwhile; the next
// call that fits is served again.
TEST(LiveChain, ACallOfTheWrongSizeIsSilenceAndNeverReadsWet)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(gainJob(dir, {{"Gain", 0.125f}}), rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::vector<float> in(client::liveMaxCallFrames + period, 0.25f), left(in.size(), 1.0f), right(in.size(), 1.0f);
    // Set before a call that is refused: the next call that fits carries it.
    // (A call first, so that the fresh bridge has had the values kept so far.)
    EXPECT_TRUE(client::processLive(*chain, in.data(), in.data(), left.data(), right.data(), period));
    ASSERT_TRUE(client::setParameter(*chain, 0, 0, 0.0625f, 0));  // gain 0.25
    for (const std::uint32_t frames : {period + 1, period / 2, client::liveMaxCallFrames + period}) {
        EXPECT_FALSE(client::processLive(*chain, in.data(), in.data(), left.data(), right.data(), frames)) << frames;
        EXPECT_EQ(std::count(left.begin(), left.begin() + frames, 0.0f), static_cast<std::ptrdiff_t>(frames)) << frames;
        EXPECT_EQ(client::readLiveStatus(chain->status).state, client::LiveState::refused) << frames;
    }
    EXPECT_TRUE(client::processLive(*chain, in.data(), in.data(), left.data(), right.data(), period));
    EXPECT_EQ(client::readLiveStatus(chain->status).state, client::LiveState::wet);
    int changed = 0, old = 0;
    for (int call = 0; call < 20; ++call) {
        sleepMilliseconds(3);
        client::processLive(*chain, in.data(), in.data(), left.data(), right.data(), period);
        changed += left[period - 1] == 0.25f * 0.25f ? 1 : 0;
        old += left[period - 1] == 0.25f * 0.5f ? 1 : 0;
    }
    EXPECT_GT(changed, 0);
    EXPECT_EQ(old, 0) << "the change set before the refused calls was lost";
}

// A pass-through chain gives the input back bit for bit, whatever blocks
// come from the chain or the fallback: the crossfades are exact when the two
// agree, from the first call on (the fallback plays while the bridge starts).
TEST(LiveChain, APassThroughChainIsTheInputBitForBit)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(dir.write("pass.json", R"({"fx_chain": []})"), rate, period));
    Played played;
    makeInput(played, rate * 2);
    play(*chain, played);
    EXPECT_EQ(played.outLeft, played.inLeft);
    EXPECT_EQ(played.outRight, played.inRight);
    EXPECT_LT(played.status.fallbackBlocks, played.status.blocks) << "the chain never served";
}

// A bridge that takes 200 ms per block (the plug-in sleeps) never holds a
// call: each returns the dry input by its deadline, and nothing of the
// chain's late output ever comes out.
TEST_P(LiveModes, ASlowBridgeNeverHoldsACallPastItsDeadline)
{
    const std::string job = gainJob(dir, {{"Gain", 0.125f}, {"Slow", 200.0f / 1000.0f}});
    client::LiveOptions options = liveOptionsFor(job, rate, period);
    options.mode = GetParam().mode;
    options.pipelineBlocks = GetParam().pipelineBlocks;
    options.hangTimeoutMs = 60000;  // slow is not hung
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    makeInput(played, rate);
    play(*chain, played);
    const std::int64_t lag = options.mode == client::LiveMode::pipelined ? options.pipelineBlocks * period : 0;
    for (const BlockKind kind : blockKinds(played.inLeft, played.outLeft, 0.5f, lag, period))
        ASSERT_EQ(kind, BlockKind::dry);
    EXPECT_GT(played.status.deadlineMisses, 0u);
    EXPECT_EQ(played.status.fallbackBlocks, played.status.blocks);
    // Generous: the point is that no call waits for the 200 ms block.
    EXPECT_LT(played.longestCallNanos, 100'000'000);
}

#ifdef TARVO_COUNT_ALLOCATIONS
// The audio thread's side never allocates: not while the chain serves, not
// when its bridge crashes and the fallback takes over, not when a fresh
// bridge is swapped in.
TEST(LiveChain, TheAudioThreadAllocatesNothingEvenThroughACrashAndARestart)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(gainJob(dir, {{"Gain", 0.125f}}), rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    makeInput(played, rate * 3, 12345.0f, rate);
    const std::size_t calls = played.inLeft.size() / period;
    std::size_t allocations = 0;
    const auto beforeCall = [&](std::size_t n) {
        if (n == 50)
            testing_support::startCountingAllocations();  // after a warm-up
        // A parameter moved in every call, kept for the fresh bridge.
        client::setParameter(*chain, 0, 0, 0.125f, static_cast<std::uint32_t>(n % period));
    };
    const auto call = [&](std::size_t n) {
        const std::size_t at = n * period;
        client::processLive(*chain, played.inLeft.data() + at, played.inRight.data() + at, played.outLeft.data() + at,
                            played.outRight.data() + at, period);
        // (Counted per thread: stopped on the audio thread, after its last call.)
        if (n + 1 == calls)
            allocations = testing_support::stopCountingAllocations();
    };
    playByTheClock(calls, period, rate, call, beforeCall);
    const client::LiveStatus status = client::readLiveStatus(chain->status);
    EXPECT_EQ(status.restarts, 1u) << "the crash and the restart happened inside the counted calls";
    EXPECT_EQ(allocations, 0u);
}
#endif

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using namespace testing_support;

// Free-wheeling (an export): a bridge slower than real time (20 ms a
// block of 2.7 ms) is waited for, so every block is the chain's; the very
// first block, with nothing before it, is the chain's as it is, not faded
// in from the fallback. And bypassed, the dry input plays while the chain
// still hears every block (its crossfade back proves it kept playing).
TEST(LiveChain, FreeWheelingWaitsForEveryBlockAndBypassPlaysTheDryInput)
{
    TempDir dir;
    const std::string job = gainJob(dir, {{"Gain", 0.5f}, {"Slow", 20.0f / 1000.0f}});
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::vector<float> left(period * 12), right(period * 12), outLeft(left.size()), outRight(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.25f + 0.0001f * static_cast<float>(i % 97);
        right[i] = -left[i];
    }
    client::setLiveFreewheel(*chain, true);
    for (std::size_t call = 0; call < 12; ++call) {
        if (call == 4)
            client::setLiveBypass(*chain, true);
        if (call == 8)
            client::setLiveBypass(*chain, false);
        const std::size_t at = call * period;
        ASSERT_TRUE(client::processLive(*chain, left.data() + at, right.data() + at, outLeft.data() + at,
                                        outRight.data() + at, period));
    }
    const client::LiveStatus status = client::readLiveStatus(*chain);
    EXPECT_EQ(status.deadlineMisses, 0u);
    EXPECT_EQ(status.fallbackBlocks, 0u) << "bypassed blocks are not fallback blocks";
    auto blockIs = [&](std::size_t block, float gain) {
        for (std::size_t i = block * period; i < (block + 1) * period; ++i)
            if (outLeft[i] != left[i] * gain)
                return false;
        return true;
    };
    EXPECT_TRUE(blockIs(0, 2.0f)) << "the first block faded in from nothing";
    for (std::size_t block : {1u, 2u, 3u, 9u, 10u, 11u})
        EXPECT_TRUE(blockIs(block, 2.0f)) << "block " << block << " is the chain's";
    EXPECT_FALSE(blockIs(4, 1.0f) || blockIs(4, 2.0f)) << "into the bypass, a crossfade";
    for (std::size_t block : {5u, 6u, 7u})
        EXPECT_TRUE(blockIs(block, 1.0f)) << "block " << block << " is the dry input";
}

}  // namespace
}  // namespace tarvo
