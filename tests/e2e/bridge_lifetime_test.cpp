// The bridge's life beside its engine: the parent watch, an engine that dies
// or wakes it by events, a plug-in crash, no thread to be had.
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

// ---- the parent watch ------------------------------------------------------

// A process that has ended: reaped, or left a zombie (still found by kill()).
std::uint32_t endedProcess(bool reap, ChildProcess& keep)
{
    EXPECT_TRUE(spawnChild(keep, testChildPath(), {"exit", "0"}));
    const std::uint32_t pid = keep.pid;
    EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }));
    if (reap) {
        ChildExit exit;
        EXPECT_TRUE(waitChild(keep, 10000, exit));
    }
    return pid;
}

TEST_F(BridgeServing, LeavesWhenTheParentHasEnded)
{
    for (const bool reap : {true, false}) {
        ChildProcess parent;
        const std::uint32_t pid = endedProcess(reap, parent);
        Served served;
        client::EngineBlock& block = served.block;
        ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
        ASSERT_TRUE(client::startBridge(served.bridge, bridgePath(), client::bridgeArguments(passThroughJob, block.mapping.name, pid)));
        ASSERT_TRUE(client::waitBridge(served.bridge, 60000));
        EXPECT_EQ(served.bridge.exit.exitCode, 0);
        EXPECT_EQ(loadWord(block.mapping.view, HeaderWord::ready), 0u);
        EXPECT_EQ(linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] parent gone"),
                  (std::vector<std::string>{"[TarvoLoop] parent gone — exiting"})) << (reap ? "reaped" : "zombie");
        ChildExit ignored;
        waitChild(parent, 10000, ignored);
        closeChild(parent);
    }
}

TEST_F(BridgeServing, LeavesWhenTheParentEndsWhileServing)
{
    const BridgeRun run = serveUntilTheParentIsKilled(passThroughJob);
    EXPECT_EQ(run.exit.exitCode, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "[TarvoLoop] exit processed=0");
}

TEST_F(BridgeServing, ParentZeroWatchesNothing)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}, 0));
    sleepMilliseconds(300);
    EXPECT_FALSE(client::waitBridge(served.bridge, 0));
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::ready), 1u);
    EXPECT_EQ(stopServing(served).exitCode, 0);
}

// The engine side ties the bridge's life to its own (Linux: the kernel's
// parent-death signal; Windows: a kill-on-close job object): an engine that
// dies (here one that simply ends without stopping its bridge, and without
// --parent) takes its bridge with it.
TEST_F(BridgeServing, AnEngineThatDiesTakesItsBridgeAlong)
{
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
    const BridgeRun engine = runProgram(testChildPath(), {"orphan", bridgePath(), "--tarvo", passThroughJob,
                                                          "--shm", block.mapping.name});
    ASSERT_EQ(engine.exit.exitCode, 0);
    const std::uint32_t bridgePid = static_cast<std::uint32_t>(std::stoul(engine.output));
    EXPECT_TRUE(waitFor([&] { return !processAlive(bridgePid); }, 60000));
    client::removeBlock(block);
}

#ifdef _WIN32
// Windows wake-ups: the engine side makes the block's events NAME.in and
// NAME.out; the bridge sets NAME.out after every batch and once more when it
// stops, so an engine asleep on it (here with a deadline far off) is woken
// by its block coming back, and by the stop.
TEST_F(BridgeServing, AnEngineWithWakeEventsIsWokenByEveryBlockAndByTheStop)
{
    Served served;
    ASSERT_TRUE(startServing(served, passThroughJob, {}));
    ASSERT_NE(served.block.events.toEngine, -1);
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), 256));  // sets NAME.in
        ASSERT_TRUE(waitWakeEvent(served.block.events.toEngine, steadyNanos() + 30'000'000'000)) << "round " << round;
        ASSERT_EQ(client::outputPending(served.block), 1u);
        ASSERT_TRUE(client::popBlock(served.block, out.left.data(), out.right.data(), 256));
        ASSERT_EQ(out.left, in.left);
    }
    client::requestStop(served.block);
    EXPECT_TRUE(waitWakeEvent(served.block.events.toEngine, steadyNanos() + 30'000'000'000)) << "not woken by the stop";
    ASSERT_TRUE(client::waitBridge(served.bridge, 60000));
    EXPECT_EQ(served.bridge.exit.exitCode, 0);
}

// An engine that made no events is served exactly as the protocol says.
TEST_F(BridgeServing, AnEngineWithoutWakeEventsIsServedAsBefore)
{
    Served served;
    client::BlockSetup setup;
    setup.wakeEvents = false;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    EXPECT_EQ(served.block.events.toBridge, -1);
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(roundTrip(served, in, out)) << "round " << round;
        ASSERT_EQ(out.left, in.left);
    }
    EXPECT_EQ(stopServing(served).exitCode, 0);
}
#endif

// ---- a plug-in crash -------------------------------------------------------

TEST_F(BridgeServing, APluginCrashWritesOneCrashLineAndDiesOfIt)
{
    const std::string preset = makePresetBase64(testGainBundle(), {{"Crash", 1.0f}});
    ASSERT_FALSE(preset.empty());
    const std::string job = dir.write("crash.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                        R"(", "preset_b64": ")" + preset + R"("}]})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    TestBlock block(256, 0.5f);
    ASSERT_TRUE(client::pushBlock(served.block, block.left.data(), block.right.data(), 256));
    ASSERT_TRUE(client::waitBridge(served.bridge, 60000));

    EXPECT_TRUE(diedOfAccessViolation(served.bridge.exit));
    const std::vector<std::string> crashes = linesStartingWith(client::bridgeErrorLines(served.bridge), "[CRASH]");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_TRUE(std::regex_match(crashes[0], std::regex(R"(\[CRASH\] tarvo_bridge exception code=0xc0000005 addr=0x[0-9A-F]{16})")))
        << crashes[0];
    EXPECT_NE(crashes[0], "[CRASH] tarvo_bridge exception code=0xc0000005 addr=0x0000000000000000");
    EXPECT_EQ(client::bridgeOutput(served.bridge), "");
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

using namespace testing_support;

#ifndef _WIN32
// With no thread to be had, the heartbeat cannot start: the bridge still
// shuts down in order (ready back to 0, block detached) and says so with 3.
TEST(BridgeWithoutThreads, EndsCleanlyWhenTheHeartbeatCannotStart)
{
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
    const std::string name = block.mapping.name;
    const BridgeRun run = runProgram("/usr/bin/env", {"LD_PRELOAD=" TARVO_REFUSE_THREADS, bridgePath(), "--tarvo", job, "--shm", name});
    const std::uint32_t ready = loadWord(block.mapping.view, HeaderWord::ready);
    const std::uint32_t heartbeat = loadWord(block.mapping.view, HeaderWord::heartbeat);
    client::removeBlock(block);

    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exitCode, 3);
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(heartbeat, 0u);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
        "[TarvoLoop] start job=" + job + " shm=" + name + " parent=0",
        "[TarvoLoop] prepared sr=44100 block=256 latency=0",
        "[TarvoLoop] ready",
        "[TarvoLoop] cannot start heartbeat thread",
        "[TarvoLoop] exit processed=0"}));
}

#endif  // _WIN32

}  // namespace
}  // namespace tarvo
