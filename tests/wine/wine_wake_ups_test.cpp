// How the Windows bridge under Wine is woken: every wake crossing from Linux
// to a Windows program and back on each path, and an idle bridge that sleeps
// until its engine's wake yet answers every block.
#include "bridge_support.h"
#include "wine_fixture.h"

#include "client/wine_bridge.h"
#include "protocol/block_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// ---- the wake-ups ------------------------------------------------------------------

// A Windows test program under Wine that answers every move of the block's
// inWrite by copying it to outWrite (tarvo_test_child echo-wakes). Neither
// side polls: the program's waits last 60 s and this side waits on the futex
// alone, so each of the 200 round trips is made by a wake that crossed from
// Linux to Windows code and one that crossed back, or the test fails at its
// deadline. Started through the launcher that the engine side would take.
struct EchoProgram {
    ChildProcess child;
    ~EchoProgram()
    {
        ChildExit ignored;
        if (child.handle != -1 && !waitChild(child, 0, ignored)) {
            killChild(child);
            waitChild(child, -1, ignored);
        }
        closeChild(child);
    }
};

class WineWakePaths : public testing::TestWithParam<WakePath> {};

TEST_P(WineWakePaths, EveryWakeCrossesFromLinuxToTheWindowsProgramAndBack)
{
    const WakePathInEnvironment wakePath(GetParam());
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_wine"), {}));
    const client::WineSetup wine = client::findWine();
    std::string error;
    ASSERT_TRUE(client::prepareWine(wine, error)) << error;
    const std::string launcher = client::launcherBeside(windowsBridge());
    EXPECT_EQ(client::launcherRelays(launcher), GetParam().relayed);
    EchoProgram echo;
    ASSERT_TRUE(spawnChild(echo.child, wine.wine,
                           {launcher, "--block-file", client::windowsPathOf(namedMappingFile(block.mapping.name)),
                            client::windowsPathOf(windowsBuild() + "/tests/tarvo_test_child.exe"), "echo-wakes", "--shm",
                            block.mapping.name},
                           client::wineExtras(wine)));
    std::atomic_ref<std::uint32_t> inWrite = wordRef(block.mapping.view, HeaderWord::inWrite);
    std::atomic_ref<std::uint32_t> outWrite = wordRef(block.mapping.view, HeaderWord::outWrite);
    // Wine's start included.
    const std::int64_t deadline = steadyNanos() + std::int64_t{120} * 1000000000;
    std::uint32_t answered = 0;
    for (std::uint32_t move = 1; move <= 200; ++move) {
        inWrite.store(move, std::memory_order_seq_cst);
        wakeSharedWord(wordAddress(block.mapping.view, HeaderWord::inWrite));
        // The wait compares with the value just looked at: an answer that
        // comes in between ends it at once.
        for (std::uint32_t seen = outWrite.load(std::memory_order_seq_cst); seen != move && steadyNanos() < deadline;
             seen = outWrite.load(std::memory_order_seq_cst))
            waitOnSharedWord(wordAddress(block.mapping.view, HeaderWord::outWrite), seen, deadline);
        if (outWrite.load() != move)
            break;
        answered = move;
    }
    EXPECT_EQ(answered, 200u) << "a wake did not cross (the program's own waits last 60 s)";
    inWrite.store(~0u, std::memory_order_seq_cst);
    wakeSharedWord(wordAddress(block.mapping.view, HeaderWord::inWrite));
    ChildExit exit;
    ASSERT_TRUE(waitChild(echo.child, 90000, exit));
    EXPECT_TRUE(exit.exited && exit.exitCode == 0) << "exit code " << exit.exitCode;
}

// The bridge on the futex itself, through either launcher, and the relay.
INSTANTIATE_TEST_SUITE_P(Paths, WineWakePaths,
                         testing::Values(directFutex, WakePath{"direct_futex_pe_launcher", "0", nullptr, false, true},
                                         throughTheRelay),
                         [](const auto& info) { return std::string(info.param.name); });

class WineWakeUps : public testing::TestWithParam<WakePath> {};

// An engine that opted in wakes its bridge after every change. Blocks 20 ms
// apart, each answered bit for bit. A bridge woken by the futex (directly or
// through the relay) sleeps between them and passes about twice per gap
// with nothing to do (after its batch, and on the wake of the engine's read
// of the output); one that fell back to polling passes up to 20 times per
// gap, which this test catches. (The PE launcher's row shows that count.)
TEST_P(WineWakeUps, AnIdleBridgeSleepsUntilTheEnginesWakeAndAnswersEveryBlock)
{
    const WakePath& path = GetParam();
    const WakePathInEnvironment wakePath(path);
    TempDir dir;
    const std::string job = dir.write("opt-in.json", R"({"wake_ups": true, "sample_rate": 48000, "block_size": 128, "fx_chain": []})");
    Served served;
    ASSERT_TRUE(client::createBlock(served.block, client::uniqueBlockName("tarvo_wine"), {}));
    ASSERT_TRUE(client::startBridge(served.bridge, windowsBridge(), client::bridgeArguments(job, served.block.mapping.name, 0)));
    EXPECT_EQ(served.bridge.relayed, path.relayed);
    ASSERT_TRUE(client::waitReady(served.block, served.bridge, 120000))
        << testing::PrintToString(client::bridgeErrorLines(served.bridge));
    constexpr unsigned blocks = 110;  // a [TarvoPerf] line after the 100th batch
    for (unsigned block = 0; block < blocks; ++block) {
        std::vector<float> left(128), right(128), outLeft(128), outRight(128);
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = static_cast<float>((block * 131 + i * 7) % 97) / 97.0f;
            right[i] = -left[i];
        }
        ASSERT_TRUE(client::pushBlock(served.block, left.data(), right.data(), 128));
        ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 1; })) << "block " << block;
        ASSERT_TRUE(client::popBlock(served.block, outLeft.data(), outRight.data(), 128));
        ASSERT_EQ(outLeft, left) << "block " << block;
        ASSERT_EQ(outRight, right) << "block " << block;
        sleepMilliseconds(20);
    }
    ASSERT_TRUE(waitFor([&] { return !linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoPerf]").empty(); }));
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    const std::uint64_t idle = idlePasses(lines);
    if (path.sleeps)
        EXPECT_LE(idle, 500u) << "100 gaps of 20 ms: a bridge that polls passes about 2000 times (some 600 on a busy machine)";
    EXPECT_TRUE(linesStartingWith(lines, "[TarvoWine] wake-ups not relayed").empty()) << testing::PrintToString(lines);
    const ChildExit exit = stopServing(served);
    EXPECT_TRUE(exit.exited && exit.exitCode == 0) << testing::PrintToString(client::bridgeErrorLines(served.bridge));
    std::printf("%s: %llu idle passes in the first 100 gaps of 20 ms\n", path.name, static_cast<unsigned long long>(idle));
}

INSTANTIATE_TEST_SUITE_P(Paths, WineWakeUps, testing::Values(directFutex, throughTheRelay, peLauncherPolling),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
