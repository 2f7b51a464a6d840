// Engines that opt in to the wake-ups ("wake_ups": true in the job): the
// bridge sleeps while no input comes and still serves every change, serves
// on when a wake is missing, and notices a dead engine.
#include "bridge_support.h"
#include "stereo_noise.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr const char* optInJob = R"({"wake_ups": true, "sample_rate": 48000, "block_size": 128, "fx_chain": []})";

// One block in, its copy back, bit for bit.
void expectRoundTrip(Served& served, std::uint32_t frames, unsigned seed)
{
    const Noise in(frames, seed);
    std::vector<float> left(frames), right(frames);
    ASSERT_TRUE(client::pushBlock(served.block, in.left.data(), in.right.data(), frames));
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 1; })) << "block " << seed;
    ASSERT_TRUE(client::popBlock(served.block, left.data(), right.data(), frames));
    EXPECT_EQ(left, in.left);
    EXPECT_EQ(right, in.right);
}

// Blocks 20 ms apart, every change woken: each gap costs the bridge a pass
// or two (the wake of the block, the engine's wake after reading the last
// output), not the twenty that 1 ms polling would. Then a format change and
// a stop, each with its wake.
TEST(WakeUps, AnIdleBridgeSleepsAndServesEveryChangeThatArrivesWithItsWake)
{
    TempDir dir;
    Served served;
    ASSERT_TRUE(startServing(served, dir.write("opt-in.json", optInJob), {}));
    for (unsigned block = 0; block < 100; ++block) {
        expectRoundTrip(served, 128, block);
        sleepMilliseconds(20);
    }
    ASSERT_TRUE(waitFor([&] { return !linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoPerf]").empty(); }));
    const std::uint64_t idle = idlePasses(client::bridgeErrorLines(served.bridge));
    EXPECT_LE(idle, 500u) << "an idle bridge with the opt-in waits for the engine's wake, not for 1 ms";

    client::requestFormat(served.block, 44100, 64);
    ASSERT_TRUE(waitFor([&] {
        return !linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] re-prepared sr=44100 block=64").empty();
    }));
    for (unsigned block = 0; block < 10; ++block)
        expectRoundTrip(served, 64, 1000 + block);
    const ChildExit exit = stopServing(served);
    EXPECT_TRUE(exit.exited && exit.exitCode == 0);
}

// An engine that opted in but forgets its wakes (here: never wakes) still
// gets every block, its format change and its stop: the bridge's long wait
// has a deadline.
TEST(WakeUps, AMissingWakeCostsLatencyNeverAHang)
{
    TempDir dir;
    Served served;
    served.block.signalBridge = false;
    ASSERT_TRUE(startServing(served, dir.write("opt-in.json", optInJob), {}));
    for (unsigned block = 0; block < 10; ++block)
        expectRoundTrip(served, 128, block);
    client::requestFormat(served.block, 44100, 64);
    ASSERT_TRUE(waitFor([&] {
        return !linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] re-prepared sr=44100 block=64").empty();
    }));
    expectRoundTrip(served, 64, 99);
    const ChildExit exit = stopServing(served);
    EXPECT_TRUE(exit.exited && exit.exitCode == 0);
}

// The engine dies while its bridge sleeps with nothing to do: the bridge
// learns of it from the parent watch and leaves in order.
TEST(WakeUps, ADeadEngineIsStillNoticed)
{
    TempDir dir;
    const BridgeRun run = serveUntilTheParentIsKilled(dir.write("opt-in.json", optInJob));
    EXPECT_EQ(run.exit.exitCode, 0);
    EXPECT_EQ(linesStartingWith(run.lines, "[TarvoLoop] parent gone"),
              (std::vector<std::string>{"[TarvoLoop] parent gone — exiting"}));
}

}  // namespace
}  // namespace tarvo
