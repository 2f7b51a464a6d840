// The bridge and the wake words of its block: an engine that never wakes it
// is served all the same, one that does is served without a tick waited out,
// and an engine asleep on outWrite is woken by every batch and by the stop.
#include "bridge_support.h"
#include "protocol/block_signals.h"
#include "serving_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

namespace tarvo {
namespace {

using namespace testing_support;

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

}  // namespace
}  // namespace tarvo
