// The bridge under faults and a hostile engine: plug-ins that crash or throw,
// an engine that stops reading standard error, dies or scribbles over the
// header, and the system asking the bridge to stop.
#include "bridge_support.h"
#include "juce_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

namespace tarvo {
namespace {

using namespace testing_support;

// Death by the fault behind a Windows exception code: the code itself as
// exit status on Windows, the matching signal on POSIX.
bool diedOf(const ChildExit& exit, std::uint32_t code)
{
#ifdef _WIN32
    return exit.crashed && static_cast<std::uint32_t>(exit.signal) == code;
#else
    const int signal = code == 0xc0000409u ? SIGABRT : SIGSEGV;
    return exit.crashed && exit.signal == signal;
#endif
}

std::string jobWithTestGain(const TempDir& dir, const std::string& preset)
{
    return dir.write("gain.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                      R"(", "preset_b64": ")" + preset + R"("}]})");
}

struct PluginFaultCase {
    const char* name;
    const char* parameter;  // the JUCE test plug-in's switch; empty: none
    bool needsInput;        // the fault comes with the first block
    float sample;           // every sample of that block
    std::uint32_t code;     // in the crash line
};

class PluginFaults : public testing::TestWithParam<PluginFaultCase> {};

// A plug-in fault costs the bridge its life, never more: exactly one crash
// line with the fault's code, death by it, and the engine sees it through
// the exit status.
TEST_P(PluginFaults, EndInOneCrashLineAndDeathByTheFault)
{
    const PluginFaultCase& c = GetParam();
    TempDir dir;
    const std::string preset = std::strlen(c.parameter) > 0 ? makePresetBase64(testGainBundle(), {{c.parameter, 1.0f}})
                                                             : makePresetBase64(testGainBundle(), {{"Gain", 0.25f}});
    ASSERT_FALSE(preset.empty());
    Served served;
    ASSERT_TRUE(client::createBlock(served.block, client::uniqueBlockName("tarvo_test"), {}));
    ASSERT_TRUE(client::startBridge(served.bridge, bridgePath(),
                                    client::bridgeArguments(jobWithTestGain(dir, preset), served.block.mapping.name, 0)));
    if (c.needsInput) {
        ASSERT_TRUE(client::waitReady(served.block, served.bridge, 60000));
        std::vector<float> left(256, c.sample), right(256, 0.0f);
        ASSERT_TRUE(client::pushBlock(served.block, left.data(), right.data(), 256));
    }
    ASSERT_TRUE(client::waitBridge(served.bridge, 60000));

    EXPECT_TRUE(diedOf(served.bridge.exit, c.code)) << served.bridge.exit.signal;
    const std::vector<std::string> crashes = linesStartingWith(client::bridgeErrorLines(served.bridge), "[CRASH]");
    ASSERT_EQ(crashes.size(), 1u);
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(c.code));
    EXPECT_TRUE(std::regex_match(crashes[0], std::regex(std::string(R"(\[CRASH\] tarvo_bridge exception code=0x)") + code +
                                                        R"( addr=0x[0-9A-F]{16})")))
        << crashes[0];
    EXPECT_EQ(client::bridgeOutput(served.bridge), "");
    if (!c.needsInput)
        EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::ready), 0u) << "never ready";
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginFaults, testing::Values(
    PluginFaultCase{"crash_in_process", "Crash", true, 0.5f, 0xc0000005u},
    PluginFaultCase{"marker_sample_in_the_input", "", true, 12345.0f, 0xc0000005u},
    PluginFaultCase{"crash_while_loading", "Crash on load", false, 0.0f, 0xc0000005u},
    PluginFaultCase{"throw_from_prepare", "Throw in prepare", false, 0.0f, 0xc0000409u}),
    [](const auto& info) { return std::string(info.param.name); });

// An engine that stops reading the bridge's standard error: the next line
// (here a [TarvoPerf] line) finds the pipe closed. The bridge drops it and
// serves on, and leaves normally when asked.
TEST(EngineFaults, ClosedStandardErrorIsNoReasonToStop)
{
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
    ChildProcess bridge;
    ASSERT_TRUE(spawnChild(bridge, bridgePath(), client::bridgeArguments(job, block.mapping.name, 0)));
    ASSERT_TRUE(waitFor([&] { return loadWord(block.mapping.view, HeaderWord::ready) == 1; }, 60000));
    closeChildPipe(bridge.errPipe);
    closeChildPipe(bridge.outPipe);

    std::vector<float> left(256, 0.25f), right(256, -0.25f), outLeft(256), outRight(256);
    for (int b = 0; b < 150; ++b) {
        ASSERT_TRUE(client::pushBlock(block, left.data(), right.data(), 256));
        ASSERT_TRUE(waitFor([&] { return client::outputPending(block) == 1; })) << "block " << b;
        ASSERT_TRUE(client::popBlock(block, outLeft.data(), outRight.data(), 256));
        ASSERT_EQ(outLeft, left);
    }
    client::requestStop(block);
    ChildExit exit;
    ASSERT_TRUE(waitChild(bridge, 60000, exit));
    closeChild(bridge);
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.exitCode, 0);
    EXPECT_EQ(loadWord(block.mapping.view, HeaderWord::ready), 0u);
    EXPECT_EQ(loadWord(block.mapping.view, HeaderWord::inRead), 150u);
    client::removeBlock(block);
}

// While the bridge serves, another thread writes random values into every
// header word the engine owns. The bridge must neither crash nor hang, and
// must write nothing that is not its own: canaries in the reserved header
// words, the reserved tail and every input slot stay as they were.
TEST(EngineFaults, HostileHeaderWritesNeverLeadOutsideTheBridgesOwnWords)
{
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"sample_rate": 48000, "block_size": 64, "fx_chain": []})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    std::uint8_t* view = served.block.mapping.view;

    // Canaries: words 12-14 and 16-17, the 192-byte tail, all input slots.
    std::mt19937 random(99);
    std::vector<std::uint8_t> inputCanary(inRightOffset + inputSlotCount * slotBytes - inLeftOffset);
    for (std::uint8_t& byte : inputCanary)
        byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> tailCanary(reportRingOffset - reservedTailOffset);
    for (std::uint8_t& byte : tailCanary)
        byte = static_cast<std::uint8_t>(random());
    std::memcpy(view + inLeftOffset, inputCanary.data(), inputCanary.size());
    std::memcpy(view + reservedTailOffset, tailCanary.data(), tailCanary.size());
    const std::uint32_t reservedWords[] = {12, 13, 14, 16, 17};
    for (const std::uint32_t word : reservedWords)
        std::atomic_ref<std::uint32_t>(reinterpret_cast<std::uint32_t*>(view)[word]).store(0xC0DE0000u + word);

    const HeaderWord engineWords[] = {HeaderWord::inWrite, HeaderWord::outRead, HeaderWord::inSlots, HeaderWord::outSlots,
                                      HeaderWord::sampleRate, HeaderWord::blockSize, HeaderWord::magic};
    std::atomic<bool> hostile{true};
    std::thread scribbler([&] {
        std::mt19937 noise(7);
        while (hostile.load()) {
            for (const HeaderWord word : engineWords) {
                // Small values as often as wild ones: they reach the paths
                // (re-prepares, batches, room tests) that wild ones skip.
                const std::uint32_t value = noise() % 2 == 0 ? noise() % 300 : static_cast<std::uint32_t>(noise());
                storeWord(served.block.mapping.view, word, value);
            }
            std::this_thread::yield();
        }
    });
    const std::int64_t end = steadyNanos() + 20'000'000'000;
    bool alive = true;
    while (alive && steadyNanos() < end) {
        sleepMilliseconds(100);
        alive = !client::waitBridge(served.bridge, 0);
    }
    hostile.store(false);
    scribbler.join();
    if (!alive) {
        const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
        const std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
        FAIL() << "the bridge ended under hostile writes (exit code " << served.bridge.exit.exitCode << ", signal "
               << served.bridge.exit.signal << "); its last lines: "
               << testing::PrintToString(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()));
    }

    // Sane values again: nothing pending, all output taken, the first format.
    storeWord(served.block.mapping.view, HeaderWord::magic, blockMagic);
    storeWord(served.block.mapping.view, HeaderWord::inSlots, inputSlotCount);
    storeWord(served.block.mapping.view, HeaderWord::outSlots, outputSlotCount);
    storeWord(served.block.mapping.view, HeaderWord::sampleRate, 0);
    storeWord(served.block.mapping.view, HeaderWord::blockSize, 0);
    storeWord(served.block.mapping.view, HeaderWord::inWrite, loadWord(served.block.mapping.view, HeaderWord::inRead));
    storeWord(served.block.mapping.view, HeaderWord::outRead, loadWord(served.block.mapping.view, HeaderWord::outWrite));
    const ChildExit exit = stopServing(served, 120000);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exitCode, 0);

    EXPECT_EQ(std::memcmp(view + inLeftOffset, inputCanary.data(), inputCanary.size()), 0) << "input slots written";
    EXPECT_EQ(std::memcmp(view + reservedTailOffset, tailCanary.data(), tailCanary.size()), 0) << "reserved tail written";
    for (const std::uint32_t word : reservedWords)
        EXPECT_EQ(reinterpret_cast<std::uint32_t*>(view)[word], 0xC0DE0000u + word) << "reserved word " << word;
}

#ifndef _WIN32
struct StopSignalCase {
    const char* name;
    int signal;
};

class StopSignals : public testing::TestWithParam<StopSignalCase> {};

// SIGTERM and SIGINT are taken like the engine clearing `running`: the
// current batch is finished, the shutdown runs in order, exit code 0.
TEST_P(StopSignals, ShutDownInOrder)
{
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    std::vector<float> left(256, 0.5f), right(256, 0.5f);
    for (int b = 0; b < 3; ++b)
        ASSERT_TRUE(client::pushBlock(served.block, left.data(), right.data(), 256));
    ASSERT_TRUE(waitFor([&] { return client::outputPending(served.block) == 3; }));

    ASSERT_EQ(kill(static_cast<pid_t>(served.bridge.child.pid), GetParam().signal), 0);
    ASSERT_TRUE(client::waitBridge(served.bridge, 60000));
    EXPECT_TRUE(served.bridge.exit.exited) << "signal " << served.bridge.exit.signal;
    EXPECT_EQ(served.bridge.exit.exitCode, 0);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::ready), 0u);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[TarvoLoop] stop signal — exiting");
    EXPECT_EQ(lines.back(), "[TarvoLoop] exit processed=3");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignals, testing::Values(StopSignalCase{"sigterm", SIGTERM},
                                                             StopSignalCase{"sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine written to the protocol alone (it starts the bridge with a plain
// posix_spawn), killed outright while the bridge serves: its pipes close with
// it and its pid goes away. The bridge leaves through the parent watch, in
// order. (This test process adopts the orphaned bridge to see its exit.)
TEST(EngineFaults, AnEngineKilledOutrightIsNoticedByTheParentWatch)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));

    ChildProcess engine;
    ASSERT_TRUE(spawnChild(engine, testChildPath(), {"plain-engine", bridgePath(), "--tarvo", job, "--shm", block.mapping.name,
                                                     "--parent", "@SELF@"}));
    char digits[32] = {};
    std::size_t got = 0;
    while (got < sizeof digits - 1 && (got == 0 || digits[got - 1] != '\n')) {
        const std::ptrdiff_t now = readChildPipe(engine, engine.outPipe, digits + got, 1);
        ASSERT_GT(now, 0);
        got += static_cast<std::size_t>(now);
    }
    const auto bridgePid = static_cast<pid_t>(std::stoul(digits));
    ASSERT_TRUE(waitFor([&] { return loadWord(block.mapping.view, HeaderWord::ready) == 1; }, 60000));

    killChild(engine);
    ChildExit engineExit;
    ASSERT_TRUE(waitChild(engine, 30000, engineExit));
    closeChild(engine);

    int status = 0;
    pid_t reaped = 0;
    ASSERT_TRUE(waitFor([&] { return (reaped = waitpid(bridgePid, &status, WNOHANG)) == bridgePid; }, 60000));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(loadWord(block.mapping.view, HeaderWord::ready), 0u);
    client::removeBlock(block);
}
#endif  // _WIN32

// An engine that started its bridge through the client library and is then
// killed outright takes the bridge along, even one whose loop is stuck in a
// plug-in (there the parent watch never runs again): the kernel kills it on
// Linux, the job object on Windows.
TEST(EngineFaults, AnEngineKilledOutrightTakesItsStalledBridgeAlong)
{
    TempDir dir;
    const std::string job = jobWithTestGain(dir, "");
    client::EngineBlock block;
    ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), {}));
    ChildProcess engine;
    ASSERT_TRUE(spawnChild(engine, testChildPath(), {"engine", bridgePath(), "--tarvo", job, "--shm", block.mapping.name,
                                                     "--parent", "@SELF@"}));
    std::string digits;
    char next = 0;
    while (digits.empty() || digits.back() != '\n') {
        ASSERT_EQ(readChildPipe(engine, engine.outPipe, &next, 1), 1);
        digits += next;
    }
    const auto bridgePid = static_cast<std::uint32_t>(std::stoul(digits));
    ASSERT_TRUE(waitFor([&] { return loadWord(block.mapping.view, HeaderWord::ready) == 1; }, 60000));

    // The test plug-in stalls for good on a block holding its hang marker.
    std::vector<float> stall(256, 23456.0f);
    ASSERT_TRUE(client::pushBlock(block, stall.data(), stall.data(), 256));
    ASSERT_TRUE(waitFor([&] { return client::inputDrained(block); }, 60000));
    sleepMilliseconds(300);
    EXPECT_EQ(client::outputPending(block), 0u) << "the bridge is stuck in the plug-in";
    EXPECT_TRUE(processAlive(bridgePid));

    killChild(engine);
    ChildExit engineExit;
    ASSERT_TRUE(waitChild(engine, 30000, engineExit));
    closeChild(engine);
    EXPECT_TRUE(waitFor([&] { return !processAlive(bridgePid); }, 60000)) << "the stalled bridge outlived its engine";
    EXPECT_EQ(client::outputPending(block), 0u);
}

}  // namespace
}  // namespace tarvo
