// The bridge serving a real block: audio, batches, flow control, reports,
// heartbeat, performance line. (Format changes: bridge_formats_test.cpp;
// the wake words: bridge_signals_test.cpp; its life beside its engine:
// bridge_lifetime_test.cpp.)
#include "bridge_support.h"
#include "environment_setting.h"
#include "juce_support.h"
#include "serving_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// Forty blocks go through an empty chain one at a time, each pushed, awaited and popped before the
// next, so every output can be compared with its own input. The progress reports are gathered on
// the side and checked at the end, once their number is known.
TEST_F(BridgeServing, PassesAudioThroughBitIdenticalWithProgress)
{
    Served served;
    client::BlockSetup setup;
    setup.counterStart = 1000;  // progress counts frames since attach, not counters
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    // The cursor must start where counterStart put the block's counters, because the report
    // counter starts there too; a cursor at 0 would be 1000 entries out of step.
    client::ReportCursor cursor{1000, 0};
    // The chain's latency is posted before ready, so one drain without waiting finds it. Taking it
    // here also keeps it out of the progress entries counted below.
    const std::vector<ReportEntry> latencies = drainReports(served.block, cursor);
    ASSERT_EQ(latencies.size(), 1u);
    EXPECT_EQ(latencies[0].code, 0);  // an empty chain reports {0, 0}
    EXPECT_EQ(latencies[0].value, 0);

    std::vector<ReportEntry> progress;
    for (int b = 0; b < 40; ++b) {
        std::vector<float> left(256), right(256);
        for (std::size_t i = 0; i < 256; ++i) {
            // The amplitude grows with b, so a block delivered late or twice cannot pass for its
            // neighbour. The first sample of block 0 is sin(0) = 0, which leaves the right channel
            // at 1e-30: a value that tiny comes back only if nothing rounds or flushes it.
            left[i] = std::sin(static_cast<float>(b * 256 + static_cast<int>(i)) * 0.01f) * 1e-3f * static_cast<float>(b + 1);
            right[i] = -left[i] * 3.0f + 1e-30f;
        }
        ASSERT_TRUE(waitFor([&] { return client::inputRoom(served.block) > 0; }));
        ASSERT_TRUE(client::pushBlock(served.block, left.data(), right.data(), 256));
        ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) > 0; }));
        std::vector<float> outLeft(256), outRight(256);
        ASSERT_TRUE(client::popBlock(served.block, outLeft.data(), outRight.data(), 256));
        // 1024 bytes are 256 floats of 4 bytes. Comparing bytes rather than values also tells -0
        // from 0, which == would let through.
        EXPECT_EQ(std::memcmp(outLeft.data(), left.data(), 1024), 0) << "block " << b;
        EXPECT_EQ(std::memcmp(outRight.data(), right.data(), 1024), 0) << "block " << b;
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            progress.push_back(entry);
    }
    // A block's report need not be visible yet when its audio is popped, so the last ones are
    // waited for. The predicate has a side effect: each poll appends what it drained to progress,
    // and an entry drained once is not delivered again.
    ASSERT_TRUE(waitFor([&] {
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            progress.push_back(entry);
        return progress.size() >= 40;
    }));
    // The wait ends at 40 or more; this is what catches a surplus report.
    ASSERT_EQ(progress.size(), 40u);
    for (std::size_t k = 0; k < progress.size(); ++k) {
        EXPECT_EQ(progress[k].code, -2);
        // The value is a running total, not the size of one block: 256 for k = 0, 512 for k = 1,
        // 10240 for k = 39.
        EXPECT_EQ(progress[k].value, static_cast<std::int32_t>(256 * (k + 1)));
    }

    // The bridge has to be stopped before its lines are read: the exit line is its last, and ready
    // returns to 0 on the way out.
    const ChildExit exit = stopServing(served);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    EXPECT_EQ(lines.front(), "[TarvoLoop] start job=" + passThroughJob + " shm=" + served.block.mapping.name + " parent=0");
    EXPECT_EQ(lines.back(), "[TarvoLoop] exit processed=40");
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::ready), 0u);
    EXPECT_EQ(client::bridgeOutput(served.bridge), "");
}

// With running at 0 before the bridge starts, it still goes through the whole start: it loads the
// job, prepares, posts the latency and announces ready. It then finds nothing to serve and leaves
// with 0.
TEST_F(BridgeServing, RunningAlreadyZeroReadiesAndLeaves)
{
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
    storeWord(block.mapping.view, HeaderWord::running, 0);
    const BridgeRun run = runBridge(client::bridgeArguments(passThroughJob, block.mapping.name, 0));
    // The words and the name are copied out before removeBlock, since the checks below come after
    // the block is gone.
    const std::uint32_t ready = loadWord(block.mapping.view, HeaderWord::ready);
    const std::uint32_t heartbeat = loadWord(block.mapping.view, HeaderWord::heartbeat);
    const std::uint32_t reports = loadWord(block.mapping.view, HeaderWord::reportCount);
    const std::string name = block.mapping.name;
    client::removeBlock(block);

    EXPECT_EQ(run.exit.exitCode, 0);
    // The log below shows that ready was announced, so 0 here means it was taken back at exit, not
    // that it was never reached.
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(heartbeat, 0u) << "no beat while running is 0";
    // The one report is the empty chain's latency entry; no block was processed, so no progress
    // follows it.
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
        "[TarvoLoop] start job=" + passThroughJob + " shm=" + name + " parent=0",
        "[TarvoLoop] prepared sr=44100 block=256 latency=0",
        "[TarvoLoop] ready",
        "[TarvoLoop] exit processed=0"}));
    EXPECT_EQ(run.output, "");
}

// The header asks for no format of its own here, so the job's 22050 Hz and 64 frames apply, as the
// prepared line confirms. That is why the test blocks are 64 samples long.
TEST_F(BridgeServing, JobWithoutChainSaysSoAndPassesThrough)
{
    const std::string job = dir.write("nochain.json", R"({"sample_rate": 22050, "block_size": 64})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    const TestBlock in(64, 0.5f);
    TestBlock out(64, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(stopServing(served).exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[TarvoLoop] no fx_chain in job (empty chain = passthrough)");
    EXPECT_EQ(lines[2], "[TarvoLoop] prepared sr=22050 block=64 latency=0");
}

// Eight slots post eight latency entries before `ready`; the session reads
// them all (the bridge posts nothing more until it is given a block).
TEST_F(BridgeServing, EverySlotsLatencyReachesTheSessionOfAnEightSlotChain)
{
    std::string chain;
    for (int i = 0; i < 8; ++i)
        chain += std::string(i == 0 ? "" : ", ") + R"({"type": "vst3", "path": ")" + dpfGainBundle() + R"("})";
    const std::string job = dir.write("eight.json", R"({"fx_chain": [)" + chain + "]}");
    client::Session session;
    client::SessionOptions options;
    options.bridgePath = bridgePath();
    options.jobPath = job;
    ASSERT_TRUE(client::openSession(session, options));
    // Each expected element is an optional that holds 0, which differs from an empty one. A slot
    // whose report never arrived therefore cannot pass as a slot with zero latency.
    EXPECT_EQ(session.latencies.slots, std::vector<std::optional<std::int32_t>>(8, 0));
    EXPECT_TRUE(session.latencies.complete);
    EXPECT_EQ(session.reports.lost, 0u);
    EXPECT_EQ(client::closeSession(session).exitCode, 0);
}

// A chain text that is not JSON loads nothing, and the bridge says why.
TEST_F(BridgeServing, AChainThatIsNotJsonIsSaidSo)
{
    // The comma after the path is the error: a JSON object may not end in one.
    const std::string job = dir.write("bad.json", R"({"fx_chain": [{"type": "vst3", "path": "/p/A.vst3",}]})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(stopServing(served).exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    ASSERT_GE(lines.size(), 3u);
    // The offset counts from 0 at the array's opening bracket, not from the start of the job file.
    // Byte 37 is the trailing comma and byte 38 the closing brace, where a member name had to
    // come.
    EXPECT_EQ(lines[1], "[TarvoEngine] fx_chain is not valid JSON (byte 38 of the array: Missing a name for object member.): no plug-in loaded");
    EXPECT_EQ(lines[2], "[TarvoLoop] prepared sr=44100 block=256 latency=0");
}

// Checks that the bridge takes a waiting batch whole or not at all. Five outputs are left unread,
// four inputs are posted at once, and nothing may move until one pop makes room for all four.
TEST_F(BridgeServing, FullOutputRingTakesNothingUntilTheWholeBatchFits)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));

    auto push = [&](int index) {
        TestBlock block(256, static_cast<float>(index));
        return client::pushBlock(served.block, block.left.data(), block.right.data(), 256);
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(push(i));
    // Waiting for these four outputs before pushing again lets the bridge empty the input ring, so
    // the fifth push finds room.
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 4; }));
    ASSERT_TRUE(push(4));
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 5; }));

    // Five unread outputs leave room for three; four blocks wait. They are
    // posted with one inWrite store, so the bridge never sees fewer of them.
    const std::uint32_t inWrite = loadWord(served.block.mapping.view, HeaderWord::inWrite);
    for (std::uint32_t k = 0; k < 4; ++k) {
        const TestBlock block(256, static_cast<float>(5 + k));
        // The counters run on without being reduced, so ringSlot turns each one into a slot index.
        // The copies take slotBytes from the vectors, which is why the blocks must have the full
        // 256 frames.
        const std::uint32_t slot = ringSlot(inWrite + k, inputSlotCount);
        std::memcpy(served.block.mapping.view + inLeftOffset + slot * slotBytes, block.left.data(), slotBytes);
        std::memcpy(served.block.mapping.view + inRightOffset + slot * slotBytes, block.right.data(), slotBytes);
    }
    // This store publishes the four blocks, so it must come after the samples are in place.
    // Calling pushBlock four times would advance the counter step by step, and the bridge could
    // rightly take the first three.
    storeWord(served.block.mapping.view, HeaderWord::inWrite, inWrite + 4);
    // There is no event to wait for when nothing should happen, so the test gives the bridge time
    // to go wrong. A partial batch of three would leave both counters at 8 instead of 5.
    sleepMilliseconds(300);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::inRead), 5u) << "no partial batch";
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::outWrite), 5u);

    TestBlock out(256, 0.0f);
    ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
    // Sample 0 of a TestBlock carries an extra 0.25, as the loop below shows, so the plain value 0
    // of block 0 is read from index 1.
    EXPECT_EQ(out.left[1], 0.0f);
    // One pop leaves four unread and four free, just enough for the batch: 4 + 4 = 8 fills the
    // ring.
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 8; }));
    for (int i = 1; i < 9; ++i) {
        ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
        EXPECT_EQ(out.left[0], static_cast<float>(i) + 0.25f) << "block " << i;
        EXPECT_EQ(out.left[255], static_cast<float>(i));
        EXPECT_EQ(out.right[255], -static_cast<float>(i));
    }
    EXPECT_EQ(stopServing(served).exitCode, 0);
}

// Starts the counters three short of 2^32, so that seven blocks carry them over the wrap while
// both rings are in use.
TEST_F(BridgeServing, CountersWrapAroundTwoToTheThirtyTwo)
{
    Served served;
    client::BlockSetup setup;
    setup.counterStart = 0xfffffffdu;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    client::ReportCursor cursor{0xfffffffdu, 0};
    // The latency entry is dropped here, so progress below holds nothing but the seven block
    // reports.
    drainReports(served.block, cursor);

    // Nothing is popped during this loop. That works because seven outputs fit in the ring of
    // eight; with more than eight blocks the bridge would stall and the wait for input room would
    // fail.
    for (int i = 0; i < 7; ++i) {
        TestBlock in(256, static_cast<float>(i));
        ASSERT_TRUE(waitFor([&] { return client::inputRoom(served.block) > 0; }));
        ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), 256));
    }
    TestBlock out(256, 0.0f);
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) > 0; }));
        ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
        EXPECT_EQ(out.left[255], static_cast<float>(i));
    }
    std::vector<ReportEntry> progress;
    ASSERT_TRUE(waitFor([&] {
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            progress.push_back(entry);
        return progress.size() >= 7;
    }));
    EXPECT_EQ(cursor.lost, 0u);
    for (std::size_t k = 0; k < 7; ++k)
        EXPECT_EQ(progress[k].value, static_cast<std::int32_t>(256 * (k + 1)));
    // 0xfffffffd is -3 modulo 2^32, so seven blocks end at -3 + 7 = 4. The report counter ends one
    // higher, at 5, because the latency entry came before the seven progress entries.
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::inRead), 4u);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::outWrite), 4u);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::reportCount), 5u);
    EXPECT_EQ(stopServing(served).exitCode, 0);
}

TEST_F(BridgeServing, HeartbeatGrowsWhileServingAndStopsAfter)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    const std::uint32_t atReady = loadWord(served.block.mapping.view, HeaderWord::heartbeat);
    // Growth is measured from the value read after ready, since beats may already have been
    // counted by then.
    ASSERT_TRUE(waitFor([&] { return loadWord(served.block.mapping.view, HeaderWord::heartbeat) >= atReady + 5; }));
    EXPECT_EQ(stopServing(served).exitCode, 0);
    // The reference is read after the bridge has exited, because beats may still land while the
    // stop is under way.
    const std::uint32_t atExit = loadWord(served.block.mapping.view, HeaderWord::heartbeat);
    sleepMilliseconds(350);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::heartbeat), atExit);
}

TEST_F(BridgeServing, WritesThePerformanceLineEveryHundredBatches)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    TestBlock block(256, 0.5f);
    TestBlock out(256, 0.0f);
    // Each round trip waits for its output before the next input, so every batch holds exactly one
    // block. Two hundred batches thus give two lines, and takeAvg, outFull and outDepth become
    // predictable.
    for (int b = 0; b < 200; ++b)
        ASSERT_TRUE(roundTrip(served, block, out));
    EXPECT_EQ(stopServing(served).exitCode, 0);

    const std::vector<std::string> perf = linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoPerf]");
    ASSERT_EQ(perf.size(), 2u);
    // The outer parentheses capture, the inner (?:...) groups do not, so each use adds exactly one
    // group and the numbers m[1] to m[12] follow the fields in order. The exponent part admits
    // small times printed like 1e-05.
    const std::string real = R"(([0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?))";
    const std::regex format("\\[TarvoPerf\\] iter=([0-9]+) procN=([0-9]+) procAvg=" + real + "ms procMax=" + real +
                            "ms loopAvg=" + real + "ms loopMax=" + real + "ms idle=([0-9]+) outFull=([0-9]+) takeAvg=" +
                            real + " procBlocks=([0-9]+) rate=" + real + "blk/s outDepth=([0-9]+)");
    for (std::size_t k = 0; k < 2; ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(perf[k], m, format)) << perf[k];
        // iter and procBlocks are running totals, 100 and then 200, while procN counts just the
        // batches since the previous line and stays at 100.
        EXPECT_EQ(m[1], std::to_string(100 * (k + 1)));   // iter
        EXPECT_EQ(m[2], "100");                            // procN
        EXPECT_GE(std::stod(m[4]), std::stod(m[3]));       // procMax ≥ procAvg
        EXPECT_GE(std::stod(m[6]), std::stod(m[5]));       // loopMax ≥ loopAvg
        EXPECT_GT(std::stoul(m[7]), 0u);                   // idle: the engine feeds one block at a time
        EXPECT_EQ(m[8], "0");                              // outFull: every output is read at once
        EXPECT_EQ(m[9], "1");                              // takeAvg
        EXPECT_EQ(m[10], std::to_string(100 * (k + 1)));  // procBlocks
        EXPECT_GT(std::stod(m[11]), 0.0);                  // rate
        EXPECT_LE(std::stoul(m[12]), 1u);                  // outDepth
    }
}

// The performance line is counted in batches, not in time, so an idle bridge must stay quiet about
// it.
TEST_F(BridgeServing, NoInputMeansNoPerformanceLine)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    sleepMilliseconds(300);
    EXPECT_EQ(stopServing(served).exitCode, 0);
    EXPECT_TRUE(linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoPerf]").empty());
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using namespace testing_support;

// A plug-in that finishes loading in a message it posts to its message
// thread (the bridge's main thread, where it was made) is silent until the
// bridge runs that thread's messages between batches; no editor is open.
TEST(BridgeMessages, APluginThatFinishesLoadingInAPostedMessageBecomesAudible)
{
#ifndef _WIN32
    GTEST_SKIP() << "a JUCE plug-in on Linux runs a message thread of its own: only the Windows bridge (under Wine) "
                    "shows whether the bridge runs its messages";
#endif
    // Must be set before startServing: the plug-in that reads it is loaded in the bridge's
    // process, which gets its environment when it starts.
    const EnvironmentSetting postedLoad("TARVO_TEST_GAIN_POSTED_LOAD", "1");
    TempDir dir;
    const std::string job = dir.write("posted.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() + R"("}]})");
    Served served;
    ASSERT_TRUE(startServing(served, job, client::BlockSetup{}));
    const std::vector<float> left(256, 0.5f), right(256, -0.5f);
    std::vector<float> outLeft(256), outRight(256);
    bool heard = false;
    int blocks = 0;
    const std::int64_t deadline = steadyNanos() + 20'000'000'000;
    // The number of blocks until the plug-in has loaded is not fixed, so the test keeps feeding
    // the same block until it comes back unchanged or 20 s have passed. Silent outputs before that
    // are expected and not a failure.
    while (!heard && steadyNanos() < deadline) {
        ASSERT_TRUE(waitFor([&] { return client::inputRoom(served.block) > 0; }));
        ASSERT_TRUE(client::pushBlock(served.block, left.data(), right.data(), 256));
        ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) > 0; }));
        ASSERT_TRUE(client::popBlock(served.block, outLeft.data(), outRight.data(), 256));
        ++blocks;
        heard = outLeft == left && outRight == right;
        sleepMilliseconds(5);  // a block's time, about
    }
    // The bridge is stopped before the verdict, so that a failure can quote what it said and the
    // process is ended either way.
    const ChildExit exit = stopServing(served);
    std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    // The min matters: resizing straight to 4 would pad a shorter log with empty lines.
    lines.resize(std::min<std::size_t>(lines.size(), 4));
    EXPECT_TRUE(heard) << "still silent after " << blocks << " blocks and 20 s; the bridge said "
                       << testing::PrintToString(lines);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exitCode, 0);
}

}  // namespace
}  // namespace tarvo
