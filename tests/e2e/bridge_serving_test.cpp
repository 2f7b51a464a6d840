// The bridge serving a real block: audio, batches, flow control, reports,
// format changes, heartbeat, performance line. (Its life beside its engine:
// bridge_lifetime_test.cpp.)
#include "bridge_support.h"
#include "juce_support.h"
#include "protocol/block_signals.h"
#include "serving_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

namespace tarvo {
namespace {

using namespace testing_support;

TEST_F(BridgeServing, PassesAudioThroughBitIdenticalWithProgress)
{
    Served served;
    client::BlockSetup setup;
    setup.counterStart = 1000;  // progress counts frames since attach, not counters
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    client::ReportCursor cursor{1000, 0};
    const std::vector<ReportEntry> latencies = drainReports(served.block, cursor);
    ASSERT_EQ(latencies.size(), 1u);
    EXPECT_EQ(latencies[0].code, 0);  // an empty chain reports {0, 0}
    EXPECT_EQ(latencies[0].value, 0);

    std::vector<ReportEntry> progress;
    for (int b = 0; b < 40; ++b) {
        std::vector<float> left(256), right(256);
        for (std::size_t i = 0; i < 256; ++i) {
            left[i] = std::sin(static_cast<float>(b * 256 + static_cast<int>(i)) * 0.01f) * 1e-3f * static_cast<float>(b + 1);
            right[i] = -left[i] * 3.0f + 1e-30f;
        }
        ASSERT_TRUE(waitFor([&] { return client::inputRoom(served.block) > 0; }));
        ASSERT_TRUE(client::pushBlock(served.block, left.data(), right.data(), 256));
        ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) > 0; }));
        std::vector<float> outLeft(256), outRight(256);
        ASSERT_TRUE(client::popBlock(served.block, outLeft.data(), outRight.data(), 256));
        EXPECT_EQ(std::memcmp(outLeft.data(), left.data(), 1024), 0) << "block " << b;
        EXPECT_EQ(std::memcmp(outRight.data(), right.data(), 1024), 0) << "block " << b;
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            progress.push_back(entry);
    }
    ASSERT_TRUE(waitFor([&] {
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            progress.push_back(entry);
        return progress.size() >= 40;
    }));
    ASSERT_EQ(progress.size(), 40u);
    for (std::size_t k = 0; k < progress.size(); ++k) {
        EXPECT_EQ(progress[k].code, -2);
        EXPECT_EQ(progress[k].value, static_cast<std::int32_t>(256 * (k + 1)));
    }

    const ChildExit exit = stopServing(served);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    EXPECT_EQ(lines.front(), "[TarvoLoop] start job=" + passThroughJob + " shm=" + served.block.mapping.name + " parent=0");
    EXPECT_EQ(lines.back(), "[TarvoLoop] exit processed=40");
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::ready), 0u);
    EXPECT_EQ(client::bridgeOutput(served.bridge), "");
}

TEST_F(BridgeServing, RunningAlreadyZeroReadiesAndLeaves)
{
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
    storeWord(block.mapping.view, HeaderWord::running, 0);
    const BridgeRun run = runBridge(client::bridgeArguments(passThroughJob, block.mapping.name, 0));
    const std::uint32_t ready = loadWord(block.mapping.view, HeaderWord::ready);
    const std::uint32_t heartbeat = loadWord(block.mapping.view, HeaderWord::heartbeat);
    const std::uint32_t reports = loadWord(block.mapping.view, HeaderWord::reportCount);
    const std::string name = block.mapping.name;
    client::removeBlock(block);

    EXPECT_EQ(run.exit.exitCode, 0);
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(heartbeat, 0u) << "no beat while running is 0";
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
        "[TarvoLoop] start job=" + passThroughJob + " shm=" + name + " parent=0",
        "[TarvoLoop] prepared sr=44100 block=256 latency=0",
        "[TarvoLoop] ready",
        "[TarvoLoop] exit processed=0"}));
    EXPECT_EQ(run.output, "");
}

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

TEST_F(BridgeServing, HeaderFormatAtAttachWinsOverTheJob)
{
    Served served;
    client::BlockSetup setup;
    setup.sampleRate = 48000;
    setup.blockSize = 128;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));

    // blockFrames is 128: exactly 128 samples travel per slot.
    const TestBlock in(128, 0.125f);
    TestBlock out(128, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
    client::ReportCursor cursor{0, 0};
    const std::vector<ReportEntry> reports = drainReports(served.block, cursor);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].code, -2);
    EXPECT_EQ(reports[1].value, 128);

    EXPECT_EQ(stopServing(served).exitCode, 0);
    EXPECT_EQ(client::bridgeErrorLines(served.bridge)[1], "[TarvoLoop] prepared sr=48000 block=128 latency=0");
}

TEST_F(BridgeServing, FollowsFormatChangesWithoutDroppingReady)
{
    // The JUCE test plug-in with a 64-sample delay, then a plug-in that is not there.
    const std::string delay = makePresetBase64(testGainBundle(), {{"Latency", 64.0f / 4096.0f}});
    ASSERT_FALSE(delay.empty());
    const std::string job = dir.write("delay.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                        R"(", "preset_b64": ")" + delay + R"("},
        {"type": "vst3", "path": "/nonexistent/Gone.vst3"}]})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    client::ReportCursor cursor{0, 0};
    const std::vector<ReportEntry> first = drainReports(served.block, cursor);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].code, 0);
    EXPECT_EQ(first[0].value, 64);
    EXPECT_EQ(first[1].code, 1);
    EXPECT_EQ(first[1].value, 0);

    // Ask for 48 kHz with 64-frame blocks; ready must stay 1 throughout.
    client::requestFormat(served.block, 48000, 64);
    bool readyDropped = false;
    std::vector<ReportEntry> again;
    ASSERT_TRUE(waitFor([&] {
        readyDropped = readyDropped || loadWord(served.block.mapping.view, HeaderWord::ready) != 1;
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            again.push_back(entry);
        return again.size() >= 2;
    }));
    EXPECT_FALSE(readyDropped);
    EXPECT_EQ(again[0].code, 0);
    EXPECT_EQ(again[0].value, 64);
    EXPECT_EQ(again[1].code, 1);

    // The slots now carry 64 frames; the progress adds up 64 per block.
    const TestBlock in(64, 0.01f);
    TestBlock out(64, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    ASSERT_TRUE(waitFor([&] {
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            again.push_back(entry);
        return again.size() >= 3;
    }));
    EXPECT_EQ(again[2].code, -2);
    EXPECT_EQ(again[2].value, 64);

    // Requests the slots cannot carry are refused once each, and serving goes on.
    client::requestFormat(served.block, 44100, 0);
    sleepMilliseconds(50);
    client::requestFormat(served.block, 44100, 300);
    sleepMilliseconds(50);
    client::requestFormat(served.block, 44100, 300);  // the same request again: no new line
    sleepMilliseconds(50);
    ASSERT_TRUE(roundTrip(served, in, out));

    EXPECT_EQ(stopServing(served).exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    EXPECT_EQ(linesStartingWith(lines, "[TarvoEngine]"), (std::vector<std::string>{
        "[TarvoEngine] slot 0 preset applied",
        "[TarvoEngine] slot 1 no VST3 desc: /nonexistent/Gone.vst3",
        "[TarvoEngine] slot 0 preset applied",
        "[TarvoEngine] slot 1 no VST3 desc: /nonexistent/Gone.vst3"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] prepared"), (std::vector<std::string>{
        "[TarvoLoop] prepared sr=44100 block=256 latency=64"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] re-prepared"), (std::vector<std::string>{
        "[TarvoLoop] re-prepared sr=48000 block=64 latency=64"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] format request ignored"), (std::vector<std::string>{
        "[TarvoLoop] format request ignored sr=44100 block=0 (block must be 1..256)",
        "[TarvoLoop] format request ignored sr=44100 block=300 (block must be 1..256)"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] exit"), (std::vector<std::string>{"[TarvoLoop] exit processed=2"}));
}

// A refused request is said once while it stands; once the header is back
// at the current format, the same request made again is a new one.
TEST_F(BridgeServing, ARefusedRequestMadeAgainLaterIsSaidAgain)
{
    Served served;
    client::BlockSetup setup;
    setup.sampleRate = 44100;
    setup.blockSize = 256;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);
    auto ignoredLines = [&] {
        return linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] format request ignored").size();
    };
    for (std::size_t round = 1; round <= 2; ++round) {
        client::requestFormat(served.block, 44100, 300);
        ASSERT_TRUE(waitFor([&] { return ignoredLines() == round; }));
        ASSERT_TRUE(roundTrip(served, in, out));  // the request stands: still one line
        EXPECT_EQ(ignoredLines(), round);
        client::requestFormat(served.block, 44100, 256);
        ASSERT_TRUE(roundTrip(served, in, out));  // the loop has seen the current format again
    }
    EXPECT_EQ(stopServing(served).exitCode, 0);
    EXPECT_TRUE(linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] re-prepared").empty());
}

// A sample rate no plug-in can be prepared for, from a buggy engine, never
// reaches the plug-ins: at attach the job's rate serves, while serving the
// current format stays; one line per distinct request, and audio flows on.
// (Such a rate used to crash a ZamDelay + ZaMaximX2 chain.)
struct RateCase {
    const char* name;
    std::uint32_t atAttach;   // the header's rate when the bridge starts
    std::uint32_t asked;      // asked for while serving; 0: nothing asked
    const char* line;         // the one refusal line
};

class RefusedRates : public testing::TestWithParam<RateCase> {};

TEST_P(RefusedRates, NeverReachThePluginsAndServingGoesOn)
{
    const RateCase& c = GetParam();
    TempDir dir;
#ifdef _WIN32
    const std::string chain = R"({"type": "vst3", "path": ")" + testGainBundle() + R"("})";
#else
    const std::string chain = R"({"type": "vst3", "path": ")" + zamBundle("ZamDelay") + R"("}, {"type": "vst3", "path": ")" +
                              zamBundle("ZaMaximX2") + R"("})";
#endif
    const std::string job = dir.write("zam.json", R"({"sample_rate": 48000, "block_size": 256, "fx_chain": [)" + chain + "]}");
    Served served;
    client::BlockSetup setup;
    setup.sampleRate = c.atAttach;
    setup.blockSize = 256;
    ASSERT_TRUE(startServing(served, job, setup));
    const TestBlock in(256, 0.25f);
    TestBlock out(256, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    if (c.asked != 0) {
        client::requestFormat(served.block, c.asked, 256);
        ASSERT_TRUE(waitFor([&] {
            return !linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] format request ignored").empty();
        }));
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(roundTrip(served, in, out)) << "block " << i;
    EXPECT_EQ(stopServing(served).exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] format request ignored"), (std::vector<std::string>{c.line}));
    const std::vector<std::string> prepared = linesStartingWith(lines, "[TarvoLoop] prepared");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].rfind("[TarvoLoop] prepared sr=48000 block=256 latency=", 0), 0u) << prepared[0];
    EXPECT_TRUE(linesStartingWith(lines, "[TarvoLoop] re-prepared").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRates, testing::Values(
    RateCase{"hundred_megahertz_at_attach", 100000000, 0,
             "[TarvoLoop] format request ignored sr=100000000 block=256 (sample rate must be 8000..768000)"},
    RateCase{"hundred_megahertz_while_serving", 48000, 100000000,
             "[TarvoLoop] format request ignored sr=100000000 block=256 (sample rate must be 8000..768000)"},
    RateCase{"below_eight_kilohertz_while_serving", 48000, 4000,
             "[TarvoLoop] format request ignored sr=4000 block=256 (sample rate must be 8000..768000)"}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(session.latencies.slots, std::vector<std::optional<std::int32_t>>(8, 0));
    EXPECT_TRUE(session.latencies.complete);
    EXPECT_EQ(session.reports.lost, 0u);
    EXPECT_EQ(client::closeSession(session).exitCode, 0);
}

// A chain text that is not JSON loads nothing, and the bridge says why.
TEST_F(BridgeServing, AChainThatIsNotJsonIsSaidSo)
{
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
    EXPECT_EQ(lines[1], "[TarvoEngine] fx_chain is not valid JSON (byte 38 of the array: Missing a name for object member.): no plug-in loaded");
    EXPECT_EQ(lines[2], "[TarvoLoop] prepared sr=44100 block=256 latency=0");
}

// An engine that knows nothing of the wake-ups (the plain protocol) is
// served all the same: the bridge's wait on an empty ring ends by itself
// within the tick, whether or not anybody wakes it.
TEST_F(BridgeServing, APollingEngineIsServedWithoutEverWakingTheBridge)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    served.block.signalBridge = false;
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);
    for (int b = 0; b < 50; ++b) {
        sleepMilliseconds(3);  // the bridge is back in its wait
        ASSERT_TRUE(roundTrip(served, in, out)) << "block " << b;
        ASSERT_EQ(out.left, in.left);
    }
    EXPECT_EQ(stopServing(served).exitCode, 0);
}

#ifndef _WIN32
// An engine that wakes the bridge after posting has its block back without
// the bridge first waiting out its 1 ms tick. Clocks cannot show that on a
// busy machine, so the kernel's own count does: a wake on inWrite (or on
// outRead) reaches the bridge only while it waits on that very word, shared
// between processes, and a wait that is reached ends at once. A bridge that
// sleeps its tick out, waits privately or on another word is never reached.
TEST_F(BridgeServing, ASignallingEngineIsServedWithoutWaitingOutATick)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);

    // Input ring empty: the bridge waits on inWrite.
    int reachedOnInput = 0;
    for (int b = 0; b < 100; ++b) {
        sleepMilliseconds(2);  // the bridge is back in its wait
        ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), 256, false));
        reachedOnInput += wakeBlockWord(served.block.mapping.view, HeaderWord::inWrite);
        ASSERT_TRUE(client::waitForOutput(served.block, 30000)) << "block " << b;
        ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
        ASSERT_EQ(out.left, in.left);
    }
    EXPECT_GT(reachedOnInput, 0) << "no wake on inWrite found the bridge waiting on it";

    // Output ring full with a block pending: the bridge waits on outRead.
    served.block.signalBridge = false;
    for (std::uint32_t b = 0; b < outputSlotCount; ++b) {
        ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), 256));
        ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == b + 1; }));
    }
    ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), 256));
    int reachedOnOutput = 0;
    for (int attempt = 0; attempt < 100 && reachedOnOutput == 0; ++attempt) {
        sleepMilliseconds(2);
        reachedOnOutput += wakeBlockWord(served.block.mapping.view, HeaderWord::outRead);
    }
    EXPECT_GT(reachedOnOutput, 0) << "no wake on outRead found the bridge waiting on it";
    EXPECT_EQ(client::outputPending(served.block), outputSlotCount);  // woken, it still takes nothing that does not fit

    // The bridge wakes an engine asleep on outWrite as soon as a batch is
    // out: a single wait whose deadline is far off ends long before it.
    served.block.signalBridge = true;
    for (std::uint32_t b = 0; b < outputSlotCount; ++b)
        ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 1; }));
    ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
    const std::uint32_t outWrite = loadWord(served.block.mapping.view, HeaderWord::outWrite);
    const std::int64_t farOff = steadyNanos() + 30'000'000'000;
    std::atomic<std::int64_t> wokenAt{0};
    std::thread sleeper([&] {
        waitOnBlockWord(served.block.mapping.view, HeaderWord::outWrite, outWrite, farOff);
        wokenAt.store(steadyNanos());
    });
    sleepMilliseconds(50);  // the sleeper is in its wait
    ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), 256));
    sleeper.join();
    EXPECT_LT(wokenAt.load(), farOff) << "the bridge did not wake the engine on outWrite";
    EXPECT_EQ(client::outputPending(served.block), 1u);
    EXPECT_EQ(stopServing(served).exitCode, 0);
}

// A bridge that stops on its own (here asked by the system) wakes an engine
// asleep on outWrite once `ready` is 0: it learns at once, not at its
// deadline, that no more output comes.
TEST_F(BridgeServing, AnEngineAsleepOnOutWriteLearnsAtOnceThatTheBridgeStopped)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    const std::uint32_t outWrite = loadWord(served.block.mapping.view, HeaderWord::outWrite);
    const std::int64_t farOff = steadyNanos() + 120'000'000'000;
    std::atomic<std::int64_t> wokenAt{0};
    std::atomic<std::uint32_t> readyWhenWoken{1};
    std::thread sleeper([&] {
        waitOnBlockWord(served.block.mapping.view, HeaderWord::outWrite, outWrite, farOff);
        readyWhenWoken.store(loadWord(served.block.mapping.view, HeaderWord::ready));
        wokenAt.store(steadyNanos());
    });
    sleepMilliseconds(100);  // the sleeper is in its wait
    kill(static_cast<pid_t>(served.bridge.child.pid), SIGTERM);
    sleeper.join();
    EXPECT_LT(wokenAt.load(), farOff - 60'000'000'000) << "the engine slept on until its deadline";
    EXPECT_EQ(readyWhenWoken.load(), 0u);
    ASSERT_TRUE(client::waitBridge(served.bridge, 60000));
    EXPECT_EQ(served.bridge.exit.exitCode, 0);
}
#endif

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
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 4; }));
    ASSERT_TRUE(push(4));
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 5; }));

    // Five unread outputs leave room for three; four blocks wait. They are
    // posted with one inWrite store, so the bridge never sees fewer of them.
    const std::uint32_t inWrite = loadWord(served.block.mapping.view, HeaderWord::inWrite);
    for (std::uint32_t k = 0; k < 4; ++k) {
        const TestBlock block(256, static_cast<float>(5 + k));
        const std::uint32_t slot = ringSlot(inWrite + k, inputSlotCount);
        std::memcpy(served.block.mapping.view + inLeftOffset + slot * slotBytes, block.left.data(), slotBytes);
        std::memcpy(served.block.mapping.view + inRightOffset + slot * slotBytes, block.right.data(), slotBytes);
    }
    storeWord(served.block.mapping.view, HeaderWord::inWrite, inWrite + 4);
    sleepMilliseconds(300);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::inRead), 5u) << "no partial batch";
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::outWrite), 5u);

    TestBlock out(256, 0.0f);
    ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
    EXPECT_EQ(out.left[1], 0.0f);
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 8; }));
    for (int i = 1; i < 9; ++i) {
        ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
        EXPECT_EQ(out.left[0], static_cast<float>(i) + 0.25f) << "block " << i;
        EXPECT_EQ(out.left[255], static_cast<float>(i));
        EXPECT_EQ(out.right[255], -static_cast<float>(i));
    }
    EXPECT_EQ(stopServing(served).exitCode, 0);
}

TEST_F(BridgeServing, CountersWrapAroundTwoToTheThirtyTwo)
{
    Served served;
    client::BlockSetup setup;
    setup.counterStart = 0xfffffffdu;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    client::ReportCursor cursor{0xfffffffdu, 0};
    drainReports(served.block, cursor);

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
    ASSERT_TRUE(waitFor([&] { return loadWord(served.block.mapping.view, HeaderWord::heartbeat) >= atReady + 5; }));
    EXPECT_EQ(stopServing(served).exitCode, 0);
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
    for (int b = 0; b < 200; ++b)
        ASSERT_TRUE(roundTrip(served, block, out));
    EXPECT_EQ(stopServing(served).exitCode, 0);

    const std::vector<std::string> perf = linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoPerf]");
    ASSERT_EQ(perf.size(), 2u);
    const std::string real = R"(([0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?))";
    const std::regex format("\\[TarvoPerf\\] iter=([0-9]+) procN=([0-9]+) procAvg=" + real + "ms procMax=" + real +
                            "ms loopAvg=" + real + "ms loopMax=" + real + "ms idle=([0-9]+) outFull=([0-9]+) takeAvg=" +
                            real + " procBlocks=([0-9]+) rate=" + real + "blk/s outDepth=([0-9]+)");
    for (std::size_t k = 0; k < 2; ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(perf[k], m, format)) << perf[k];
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
