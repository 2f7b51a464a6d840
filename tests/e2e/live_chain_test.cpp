// The live chain against the real bridge, without an audio server: a thread
// calls processLive every period by the clock, as an audio callback would,
// with a known input; the output is checked sample by sample against what
// the chain and the fallback must give.
#include "bridge_support.h"
#include "chain_play.h"
#include "juce_support.h"
#include "live_events.h"

#include "client/live_chain.h"
#include "client/offline_render.h"

#ifdef TARVO_COUNT_ALLOCATIONS
#include "allocation_counter.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t period = 128;

struct Played {
    std::vector<float> inLeft, inRight, outLeft, outRight;
    std::int64_t longestCallNanos = 0;
    client::LiveStatus status;
};

// Noise at half scale, with `marker` at frame `markerAt` (left) when given.
void makeInput(Played& played, std::size_t frames, float marker = 0.0f, std::size_t markerAt = 0)
{
    std::mt19937 random(99);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (std::size_t i = 0; i < frames; ++i) {
        played.inLeft.push_back(sample(random));
        played.inRight.push_back(sample(random));
    }
    if (marker != 0.0f)
        played.inLeft[markerAt] = marker;
    played.outLeft.assign(frames, 0.0f);
    played.outRight.assign(frames, 0.0f);
}

// Calls processLive once per period of `frames` by the clock, from a thread
// of its own (as an audio callback runs), through the whole input.
void play(client::LiveChain& chain, Played& played, std::uint32_t frames = period, std::uint32_t sampleRate = rate,
          const std::function<void(std::size_t call)>& beforeCall = {})
{
    const auto call = [&](std::size_t n) {
        const std::size_t at = n * frames;
        client::processLive(chain, played.inLeft.data() + at, played.inRight.data() + at, played.outLeft.data() + at,
                            played.outRight.data() + at, frames);
    };
    played.longestCallNanos = playByTheClock(played.inLeft.size() / frames, frames, sampleRate, call, beforeCall);
    played.status = client::readLiveStatus(chain.status);
}

std::unique_ptr<client::LiveChain> open(client::LiveOptions options)
{
    std::string error;
    auto chain = client::openLiveChain(options, error);
    EXPECT_NE(chain, nullptr) << error;
    return chain;
}

bool waitForState(const client::LiveChain& chain, client::LiveState state, int timeoutMs = 60000)
{
    return waitFor([&] { return client::readLiveStatus(chain.status).state == state; }, timeoutMs);
}

std::string gainJob(const TempDir& dir, const std::vector<std::pair<std::string, float>>& parameters)
{
    return dir.write("gain.json", testGainJobText(parameters));
}

// The test gain at 0.5 whose state takes `milliseconds` to give (set by
// name: a preset would be a state, taken as slowly to make).
std::string slowStateJob(const TempDir& dir, int milliseconds)
{
    return dir.write("slow.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                      R"(", "parameters": {"Gain": 0.5, "Slow state": )" + std::to_string(milliseconds) +
                                      "}}]}");
}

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
    std::thread audio([&] { client::postLive(*chain, in.data(), in.data(), period, steadyNanos()); });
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

// ---- parameters moved while playing -------------------------------------------

// The engine halves the gain on its audio thread; the bridge then crashes:
// the fresh one plays the halved gain, not the job's.
TEST(LiveParameters, ValuesSetOnTheAudioThreadHoldThroughACrash)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(gainJob(dir, {{"Gain", 0.125f}}), rate, period));  // gain 0.5
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    const std::size_t crashAt = rate * 2;
    makeInput(played, rate * 4, 12345.0f, crashAt);
    play(*chain, played, period, rate, [&](std::size_t call) {
        if (call == 100)
            client::setParameter(*chain, 0, 0, 0.0625f, 37);  // gain 0.25 from frame 37
    });
    EXPECT_EQ(played.status.restarts, 1u);
    const std::vector<BlockKind> before = blockKinds(played.inLeft, played.outLeft, 0.5f, 0, period);
    const std::vector<BlockKind> after = blockKinds(played.inLeft, played.outLeft, 0.25f, 0, period);
    const std::size_t crashBlock = crashAt / period;
    EXPECT_GT(std::count(before.begin() + 10, before.begin() + 100, BlockKind::wet), 0);
    EXPECT_GT(std::count(after.begin() + 101, after.begin() + crashBlock, BlockKind::wet), 0);
    EXPECT_EQ(std::count(before.begin() + 101, before.end(), BlockKind::wet), 0) << "the job's gain came back";
    EXPECT_GT(std::count(after.begin() + crashBlock + 1, after.end(), BlockKind::wet), 0)
        << "not wet again with the change";
    EXPECT_EQ(client::liveParameterValue(*chain, 0, 0), 0.0625f);
    EXPECT_EQ(client::keptParameterValues(*chain).size(), 1u);
}

// Changes set on the audio thread for a call of four blocks, latest frame
// first: each is heard from its frame, across the blocks of the call.
TEST(LiveParameters, ChangesSetOutOfFrameOrderAreHeardAtTheirFrames)
{
    TempDir dir;
    const std::string job = dir.write("gain.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfGainBundle() + R"("}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    constexpr std::uint32_t call = 4 * period;
    Played played;
    makeInput(played, call * 200);
    std::vector<std::size_t> changed;
    play(*chain, played, call, rate, [&](std::size_t n) {
        if (n < 50 || n % 10 != 0)
            return;
        // The DPF gain's gain is twice its normalised value.
        client::setParameter(*chain, 0, 0, 1.0f, 300);  // gain 2
        client::setParameter(*chain, 0, 0, 0.0f, 10);   // gain 0
        client::setParameter(*chain, 0, 0, 0.5f, 0);    // gain 1
        changed.push_back(n);
    });
    // A call either came in time or is the fallback; some must have come.
    auto exact = [&](std::size_t n, const std::function<float(std::uint32_t)>& gainAt) {
        for (std::uint32_t f = 0; f < call; ++f) {
            const std::size_t i = n * call + f;
            if (played.outLeft[i] != played.inLeft[i] * gainAt(f))
                return false;
        }
        return true;
    };
    std::size_t heard = 0, held = 0;
    for (const std::size_t n : changed) {
        heard += exact(n, [](std::uint32_t f) { return f < 10 ? 1.0f : f < 300 ? 0.0f : 2.0f; }) ? 1 : 0;
        // Between them the one heard last holds: gain 2.
        held += exact(n + 5, [](std::uint32_t) { return 2.0f; }) ? 1 : 0;
    }
    EXPECT_GT(heard, 0u) << "no call of " << changed.size() << " gave gain 1, 0, 2 from frames 0, 10, 300";
    EXPECT_GT(held, 0u);
}

// A chain moved while it plays, saved, then rendered offline: the render
// sounds as the live chain did after the changes.
TEST(LiveParameters, ASavedJobRendersAsTheLiveChainPlays)
{
    TempDir dir;
#ifdef _WIN32
    const std::string eq = dpfGainBundle();  // Debian's zam-plugins exist as Linux plug-ins only
    const char* eqName = "Gain";
    const char* eqValue = "0.5";
#else
    const std::string eq = "/usr/lib/vst3/ZamEQ2.vst3";
    const char* eqName = "Master Gain";
    const char* eqValue = "-6";
#endif
    const std::string job = dir.write("chain.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfGainBundle()
                                                        + R"("}, {"type": "vst3", "path": ")" + eq + R"("}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::string error;
    const std::optional<std::uint32_t> index = client::findLiveParameter(*chain, 1, eqName, error);
    ASSERT_TRUE(index) << error;
    const std::optional<float> quieter = client::liveValueForText(*chain, 1, *index, eqValue, error);
    ASSERT_TRUE(quieter) << error;
    Played played;
    makeInput(played, rate);
    play(*chain, played, period, rate, [&](std::size_t call) {
        if (call == 20) {
            client::setParameter(*chain, 0, 0, 0.75f, 0);  // gain 1.5
            client::setParameter(*chain, 1, *index, *quieter, 64);
        }
    });
    const std::optional<client::LiveParameterReading> reading = client::readLiveParameter(*chain, 0, 0, error);
    ASSERT_TRUE(reading) << error;
    EXPECT_EQ(reading->name, "Gain");
    EXPECT_EQ(reading->value, 0.75f);

    const std::string saved = (dir.path / "saved" / "chain.json").string();
    ASSERT_TRUE(client::saveJob(*chain, saved, error)) << error;
    std::vector<float> left, right;
    const client::OfflineOptions options = offlineOptionsFor(saved, rate, period);
    const client::OfflineRender render =
        client::renderOffline(options, played.inLeft.data(), played.inRight.data(), played.inLeft.size(), left, right);
    ASSERT_EQ(render.end, client::RenderEnd::done) << render.error;
    ASSERT_EQ(left.size(), played.outLeft.size());
    std::size_t same = 0, blocks = 0;
    for (std::size_t start = 30 * period; start + period <= left.size(); start += period, ++blocks) {
        bool equal = true;
        for (std::size_t i = start; i < start + period; ++i)
            equal = equal && std::abs(left[i] - played.outLeft[i]) < 1e-6f;
        same += equal ? 1 : 0;
    }
    EXPECT_GT(same, blocks * 8 / 10) << same << " of " << blocks << " blocks as the live chain played them";
    EXPECT_GT(std::abs(left[40 * period]), 0.0f);
}

// A save the bridge does not answer in time (a state that takes 7 s): the
// save fails, and nothing the bridge writes later lands in the user's folder.
TEST(LiveParameters, ASaveThatTimesOutLeavesNoFileBehind)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(slowStateJob(dir, 7000), rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    const std::filesystem::path folder = dir.path / "saved";
    std::string error;
    EXPECT_FALSE(client::saveJob(*chain, (folder / "chain.json").string(), error));
    EXPECT_EQ(error, "the bridge did not answer");
    sleepMilliseconds(4000);  // the state is given, and written, after the time-out
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(client::readLiveStatus(chain->status).restarts, 0u);
}

// A request that never ends (a state that takes a minute): the blocks go on
// for a while, then stop, and the chain is restarted as for a bridge that
// hangs; it plays wet again in a fresh bridge.
TEST(LiveParameters, ARequestThatNeverEndsIsAHang)
{
    TempDir dir;
    EventLog log;
    client::LiveOptions options = liveOptionsFor(slowStateJob(dir, 60000), rate, period);
    log.listen(options);
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::string error;
    std::thread saving([&] { client::saveJob(*chain, (dir.path / "saved.json").string(), error); });
    Played played;
    makeInput(played, rate * 15);  // the stand-in's 10 s, the hang seen, a fresh bridge
    play(*chain, played);
    saving.join();
    EXPECT_EQ(error, "the bridge did not answer");
    EXPECT_EQ(played.status.restarts, 1u);
    const std::vector<client::LiveEvent::Kind> events = log.kinds();
    EXPECT_NE(std::find(events.begin(), events.end(), client::LiveEvent::hung), events.end());
    const std::vector<BlockKind> kinds = blockKinds(played.inLeft, played.outLeft, 0.5f, 0, period);
    EXPECT_GT(std::count(kinds.begin() + 100, kinds.begin() + 1000, BlockKind::wet), 800) << "served while it answered";
    EXPECT_GT(std::count(kinds.end() - 300, kinds.end(), BlockKind::wet), 0) << "wet again after the restart";
}

// A job edited since the chain started (its slots swapped): no state goes
// into the entry of another plug-in; the save is refused, saying why.
TEST(LiveParameters, ASaveRefusesAJobEditedSinceTheChainStarted)
{
    TempDir dir;
    const auto chainOf = [&](const std::string& first, const std::string& second) {
        return R"({"fx_chain": [{"type": "vst3", "path": ")" + first + R"("}, {"type": "vst3", "path": ")" + second +
               R"("}]})";
    };
    const std::string job = dir.write("chain.json", chainOf(dpfGainBundle(), testGainBundle()));
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    dir.write("chain.json", chainOf(testGainBundle(), dpfGainBundle()));
    const std::string saved = (dir.path / "saved.json").string();
    std::string error;
    EXPECT_FALSE(client::saveJob(*chain, saved, error));
    EXPECT_NE(error.find("slot 0 of the job is vst3 " + testGainBundle() + " and the chain plays vst3 " +
                         dpfGainBundle() + ": the job changed since the chain started"),
              std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(saved));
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
