// The Windows bridge under Wine, driven from Linux: the Linux tarvo_render,
// tarvo_scan and client library against the Windows build's programs and
// plug-ins. Run after the Windows build (CTest label `wine`).
#include "bridge_support.h"
#include "environment_setting.h"
#include "juce_support.h"
#include "wav_files.h"

#include "client/live_chain.h"
#include "client/wine_bridge.h"
#include "protocol/block_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string windowsBuild()
{
    return TARVO_WINDOWS_BUILD_DIR;
}

std::string windowsBridge()
{
    return windowsBuild() + "/tarvo_bridge.exe";
}

std::string windowsBundle(const char* name)
{
    return windowsBuild() + "/vst3/" + name + ".vst3";
}

std::string slotJob(const TempDir& dir, const std::string& name, const std::string& bundle, const std::string& settings)
{
    return dir.write(name, R"({"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": ")" + bundle + "\"" + settings + "}]}");
}

// Processes whose command line holds `text`: under Wine a Windows program's
// command line is its own (the launcher's and the bridge's name the block).
std::vector<std::string> processesNaming(const std::string& text)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and the read (which then
        // fails with ESRCH): it is gone, so it does not count.
        std::string line;
        try {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            line.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        if (line.find(text) != std::string::npos)
            found.push_back(pid + ": " + line);
    }
    return found;
}

void expectSameAudio(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    ASSERT_EQ(a.getNumChannels(), b.getNumChannels());
    ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ(a.getSample(c, i), b.getSample(c, i)) << "channel " << c << " frame " << i;
}

// ---- how the Windows bridge is woken ---------------------------------------------

// The three ways a Linux engine's Windows bridge under Wine is woken, chosen
// through the environment that Wine hands on to the launcher and the bridge:
// the bridge on the host's futex itself (this Wine lets it), the winelib
// launcher relaying the futex to the bridge's events, and the PE launcher,
// with which the bridge polls every 1 ms.
struct WakePath {
    const char* name;
    const char* relay;  // TARVO_WINE_RELAY (null: unset)
    const char* futex;  // TARVO_WINE_FUTEX
    bool relayed;       // the engine starts the relaying launcher
    bool sleeps;        // an idle bridge with the opt-in waits for the engine's wake
};

constexpr WakePath directFutex{"direct_futex", nullptr, nullptr, true, true};
constexpr WakePath throughTheRelay{"relay", nullptr, "0", true, true};
constexpr WakePath peLauncherPolling{"pe_launcher_polling", "0", "0", false, false};

void PrintTo(const WakePath& path, std::ostream* out)
{
    *out << path.name;
}

struct WakePathInEnvironment {
    explicit WakePathInEnvironment(const WakePath& path) : relay("TARVO_WINE_RELAY", path.relay), futex("TARVO_WINE_FUTEX", path.futex) {}
    EnvironmentSetting relay;
    EnvironmentSetting futex;
};

// ---- the same render as the Linux build of the same plug-in ----------------

struct SameRenderCase {
    const char* name;
    const char* bundle;     // the test plug-in, in both builds
    bool preset;            // the JUCE gain: a preset made on Linux; else a parameter by name
    bool wineFlag;          // --wine; without it, the Windows-only bundle says so itself
    float expectedGain;
};

class WineRender : public testing::TestWithParam<std::tuple<SameRenderCase, WakePath>> {};

TEST_P(WineRender, GivesWhatTheLinuxBuildOfThePluginGivesToTheFloat)
{
    const SameRenderCase& param = std::get<0>(GetParam());
    const WakePathInEnvironment wakePath(std::get<1>(GetParam()));
    TempDir dir;
    const std::string linuxBundle = std::string(TARVO_TEST_VST3_DIR) + "/" + param.bundle + ".vst3";
    const std::string settings = param.preset
                                     ? R"(, "preset_b64": ")" + makePresetBase64(linuxBundle, {{"Gain", 0.125f}}) + "\""
                                     : std::string(R"(, "parameters": {"Gain": 1.5})");
    const std::string linuxJob = slotJob(dir, "linux.json", linuxBundle, settings);
    const std::string windowsJob = slotJob(dir, "windows.json", windowsBundle(param.bundle), settings);
    const std::string input = (dir.path / "in.wav").string();
    const juce::AudioBuffer<float> in = writeNoiseWav(input, 2, 48000 * 3 + 77);

    const BridgeRun linuxRun = runProgram(TARVO_RENDER_PATH, {linuxJob, input, (dir.path / "linux.wav").string()});
    ASSERT_EQ(linuxRun.exit.exitCode, 0) << testing::PrintToString(linuxRun.lines);
    std::vector<std::string> arguments{windowsJob, input, (dir.path / "windows.wav").string()};
    if (param.wineFlag)
        arguments.push_back("--wine");
    const BridgeRun windowsRun = runProgram(TARVO_RENDER_PATH, arguments, 180000);
    ASSERT_EQ(windowsRun.exit.exitCode, 0) << testing::PrintToString(windowsRun.lines);
    const bool saidWindowsOnly = !linesStartingWith(windowsRun.lines, "tarvo_render: the chain's plug-ins are Windows-only").empty();
    EXPECT_EQ(saidWindowsOnly, !param.wineFlag) << testing::PrintToString(windowsRun.lines);
    EXPECT_NE(windowsRun.lines.back().find("1 of 1 plug-ins loaded"), std::string::npos) << windowsRun.lines.back();

    const juce::AudioBuffer<float> linuxOut = readWav((dir.path / "linux.wav").string());
    const juce::AudioBuffer<float> windowsOut = readWav((dir.path / "windows.wav").string());
    expectSameAudio(linuxOut, windowsOut);
    // And the plug-in did its work, in both.
    EXPECT_EQ(windowsOut.getSample(1, 1000), param.expectedGain * in.getSample(1, 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, WineRender,
    testing::Combine(testing::Values(SameRenderCase{"juce_gain_preset_wine_flag", "TarvoTestGain", true, true, 0.5f},
                                     SameRenderCase{"dpf_gain_parameter_windows_only", "TarvoDpfGain", false, false, 1.5f}),
                     testing::Values(directFutex, throughTheRelay, peLauncherPolling)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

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

// ---- faults -----------------------------------------------------------------

// (The faults run with the relay at work: its threads and events go with
// the launcher on every path.)
TEST(WineBridge, ACrashReachesLinuxAsTheCrashLineAndTheBatchGoesOn)
{
    const WakePathInEnvironment wakePath(throughTheRelay);
    TempDir dir;
    const std::string job = slotJob(dir, "gain.json", windowsBundle("TarvoTestGain"), "");
    fs::create_directories(dir.path / "in");
    writeNoiseWav((dir.path / "in" / "a.wav").string(), 2, 9000);
    writeNoiseWav((dir.path / "in" / "c.wav").string(), 2, 7000);
    juce::AudioBuffer<float> b = writeNoiseWav((dir.path / "in" / "b.wav").string(), 2, 9000);
    b.setSample(1, 4321, 12345.0f);  // the test plug-in's crash marker
    writeWav((dir.path / "in" / "b.wav").string(), b, 48000.0);
    const std::regex crashed(
        R"(bridge crashed \(exception 0xc0000005\): \[CRASH\] tarvo_bridge exception code=0xc0000005 addr=0x[0-9A-F]{16}$)");

    const BridgeRun one = runProgram(TARVO_RENDER_PATH, {job, (dir.path / "in" / "b.wav").string(),
                                                         (dir.path / "b-out.wav").string()}, 180000);
    EXPECT_EQ(one.exit.exitCode, 3) << testing::PrintToString(one.lines);
    ASSERT_FALSE(one.lines.empty());
    EXPECT_TRUE(std::regex_search(one.lines.back(), crashed)) << one.lines.back();
    EXPECT_FALSE(fs::exists(dir.path / "b-out.wav"));

    const BridgeRun batch = runProgram(TARVO_RENDER_PATH, {job, (dir.path / "in").string(), "--out-dir",
                                                           (dir.path / "out").string(), "--jobs", "2"}, 300000);
    EXPECT_EQ(batch.exit.exitCode, 5) << testing::PrintToString(batch.lines);
    ASSERT_GE(batch.lines.size(), 2u);
    EXPECT_NE(batch.lines[batch.lines.size() - 2].find("2 of 3 files rendered, 1 failed"), std::string::npos)
        << testing::PrintToString(batch.lines);
    EXPECT_TRUE(std::regex_search(batch.lines.back(), crashed)) << batch.lines.back();
    EXPECT_EQ(readWav((dir.path / "out" / "a.wav").string()).getNumSamples(), 9000);
    EXPECT_EQ(readWav((dir.path / "out" / "c.wav").string()).getNumSamples(), 7000);
    EXPECT_FALSE(fs::exists(dir.path / "out" / "b.wav"));
}

// An engine killed while its Windows bridge is stuck in a plug-in's callback
// takes the launcher and the bridge with it.
TEST(WineBridge, AKilledEngineTakesTheLauncherAndTheBridgeWithIt)
{
    const WakePathInEnvironment wakePath(throughTheRelay);
    TempDir dir;
    const std::string job = slotJob(dir, "gain.json", windowsBundle("TarvoTestGain"), "");
    juce::AudioBuffer<float> audio = writeNoiseWav((dir.path / "hang.wav").string(), 2, 48000);
    audio.setSample(0, 30000, 23456.0f);  // the test plug-in's hang marker
    writeWav((dir.path / "hang.wav").string(), audio, 48000.0);

    ChildProcess engine;
    ASSERT_TRUE(spawnChild(engine, TARVO_RENDER_PATH,
                           {job, (dir.path / "hang.wav").string(), (dir.path / "out.wav").string(), "--hang-timeout", "3600"}));
    const std::string blockPrefix = "tarvo_render_" + std::to_string(engine.pid) + "_";
    // Both the launcher and the bridge name the block on their command lines.
    EXPECT_TRUE(waitFor([&] { return processesNaming(blockPrefix).size() >= 2; }, 120000))
        << testing::PrintToString(processesNaming(blockPrefix));
    sleepMilliseconds(500);  // well into the stuck callback
    killChild(engine);
    ChildExit exit;
    EXPECT_TRUE(waitChild(engine, 10000, exit));
    closeChild(engine);
    EXPECT_TRUE(waitFor([&] { return processesNaming(blockPrefix).empty(); }, 60000))
        << testing::PrintToString(processesNaming(blockPrefix));
}

// The launcher's own watch: the end of the engine's pipe ends the bridge,
// whatever else keeps the engine alive.
TEST(WineBridge, TheEndOfTheEnginesPipeEndsTheBridge)
{
    const WakePathInEnvironment wakePath(throughTheRelay);
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    Served served;
    ASSERT_TRUE(client::createBlock(served.block, client::uniqueBlockName("tarvo_wine"), {}));
    ASSERT_TRUE(client::startBridge(served.bridge, windowsBridge(), client::bridgeArguments(job, served.block.mapping.name, 0)));
    ASSERT_TRUE(client::waitReady(served.block, served.bridge, 120000))
        << testing::PrintToString(client::bridgeErrorLines(served.bridge));
    closeChildPipe(served.bridge.child.inPipe);
    EXPECT_TRUE(client::waitBridge(served.bridge, 60000));
    EXPECT_TRUE(waitFor([&] { return processesNaming(served.block.mapping.name).empty(); }, 60000))
        << testing::PrintToString(processesNaming(served.block.mapping.name));
}

// ---- the live chain ------------------------------------------------------------

// A live chain of the Windows DPF gain at 1.5, 48 kHz, 256 frames.
client::LiveOptions windowsGainLive(const TempDir& dir, client::LiveMode mode)
{
    client::LiveOptions options;
    options.bridgePath = windowsBridge();
    options.jobPath = slotJob(dir, "gain.json", windowsBundle("TarvoDpfGain"), R"(, "parameters": {"Gain": 1.5})");
    options.sampleRate = 48000;
    options.blockSize = 256;
    options.mode = mode;
    options.readyTimeoutMs = 120000;
    return options;
}

TEST(WineBridge, APipelinedLiveChainGoesWetWithTheWindowsPlugin)
{
    TempDir dir;
    constexpr std::uint32_t rate = 48000, period = 256, lag = 4;
    client::LiveOptions options = windowsGainLive(dir, client::LiveMode::pipelined);
    options.pipelineBlocks = lag;
    std::string error;
    auto chain = client::openLiveChain(options, error);
    ASSERT_NE(chain, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return client::readLiveStatus(chain->status).state == client::LiveState::wet; }, 120000));

    // Two seconds by the clock, as an audio callback would call.
    const std::size_t frames = rate * 2;
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    for (std::size_t i = 0; i < frames; ++i)
        inLeft[i] = inRight[i] = 0.25f * static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.125f;
    std::thread audio([&] {
        std::int64_t next = steadyNanos();
        for (std::size_t at = 0; at + period <= frames; at += period) {
            sleepUntil(next);
            next += std::int64_t{1000000000} * period / rate;
            client::processLive(*chain, &inLeft[at], &inRight[at], &outLeft[at], &outRight[at], period);
        }
    });
    audio.join();
    int wet = 0, other = 0;
    for (std::size_t start = lag * period; start + period <= frames; start += period) {
        bool isWet = true;
        for (std::size_t i = start; i < start + period; ++i)
            isWet = isWet && outLeft[i] == 1.5f * inLeft[i - lag * period];
        (isWet ? wet : other) += 1;
    }
    EXPECT_GT(wet, 0);
    EXPECT_EQ(client::readLiveStatus(chain->status).restarts, 0u);
    std::printf("wet blocks %d, others %d\n", wet, other);
}

// Synchronous with the Windows plug-in through the PE launcher, where the
// bridge cannot wake the engine: each call looks for its block every
// millisecond instead of sleeping to its deadline (50 ms here, far beyond
// the 5.3 ms period): the chain is wet, and calls that waited the whole
// deadline are the exception, not every call. The chain says that
// synchronous mode is slow this way.
TEST(WineBridge, ASynchronousLiveChainLooksForItsBlockRatherThanSleepingToItsDeadline)
{
    const WakePathInEnvironment wakePath(peLauncherPolling);
    TempDir dir;
    constexpr std::uint32_t rate = 48000, period = 256;
    client::LiveOptions options = windowsGainLive(dir, client::LiveMode::synchronous);
    options.deadlineMicros = 50000;
    std::mutex mutex;
    std::vector<std::string> told;
    options.onEvent = [&](const client::LiveEvent& event) {
        const std::lock_guard<std::mutex> lock(mutex);
        told.push_back(event.text);
    };
    std::string error;
    auto chain = client::openLiveChain(options, error);
    ASSERT_NE(chain, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return client::readLiveStatus(chain->status).state == client::LiveState::wet; }, 120000));

    const std::size_t frames = rate;
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    for (std::size_t i = 0; i < frames; ++i)
        inLeft[i] = inRight[i] = 0.25f * static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.125f;
    int calls = 0, wholeDeadline = 0;
    std::thread audio([&] {
        std::int64_t next = steadyNanos();
        for (std::size_t at = 0; at + period <= frames; at += period) {
            sleepUntil(next);
            next += std::int64_t{1000000000} * period / rate;
            const std::int64_t before = steadyNanos();
            client::processLive(*chain, &inLeft[at], &inRight[at], &outLeft[at], &outRight[at], period);
            ++calls;
            wholeDeadline += steadyNanos() - before >= 50'000'000 ? 1 : 0;
        }
    });
    audio.join();
    int wet = 0;
    for (std::size_t start = 0; start + period <= frames; start += period) {
        bool isWet = true;
        for (std::size_t i = start; i < start + period; ++i)
            isWet = isWet && outLeft[i] == 1.5f * inLeft[i];
        wet += isWet ? 1 : 0;
    }
    EXPECT_GT(wet, calls / 2) << "wet blocks of " << calls;
    EXPECT_LT(wholeDeadline, calls / 2) << "calls that slept to their deadline";
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& text) {
        return text.find("synchronous mode is slow with a Windows bridge under Wine") != std::string::npos;
    })) << testing::PrintToString(told);
    std::printf("wet blocks %d of %d, calls at the deadline %d\n", wet, calls, wholeDeadline);
}

// ---- the scanner, and a prefix of our own ------------------------------------------

TEST(WineBridge, TarvoScanLoadsWindowsBundlesUnderWine)
{
    TempDir dir;
    const BridgeRun run = runProgram(TARVO_SCAN_PATH, {windowsBundle("TarvoTestGain"), windowsBundle("TarvoDpfGain"),
                                                       "--json", "-", "--cache", (dir.path / "cache.json").string()},
                                     180000);
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const juce::var plugins = juce::JSON::parse(juce::String::fromUTF8(run.output.c_str()));
    ASSERT_TRUE(plugins.isArray()) << run.output;
    ASSERT_EQ(plugins.size(), 2) << run.output;
    for (int p = 0; p < 2; ++p) {
        const juce::var plugin = plugins[p];
        EXPECT_EQ(plugin["status"].toString(), "ok") << run.output;
        // Named by the path a job would use, not the Windows one.
        EXPECT_TRUE(plugin["path"].toString().startsWith(juce::String::fromUTF8(windowsBuild().c_str()))) << run.output;
        EXPECT_EQ(plugin["parameters"][0]["name"].toString(), "Gain") << run.output;
    }
}

TEST(WineBridge, MakesAPrefixOfItsOwnOnFirstUseAndSaysSo)
{
    TempDir dir;
    const fs::path prefix = dir.path / "tarvo" / "wine-prefix";
    ::unsetenv("WINEPREFIX");
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    const std::string job = slotJob(dir, "gain.json", windowsBundle("TarvoDpfGain"), "");
    writeNoiseWav((dir.path / "in.wav").string(), 2, 4800);
    const BridgeRun run = runProgram(TARVO_RENDER_PATH, {job, (dir.path / "in.wav").string(),
                                                         (dir.path / "out.wav").string()}, 600000);
    // Wine stays a few seconds after its last program: end it before the
    // folder goes.
    ChildProcess stop;
    ChildExit stopped;
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    if (spawnChild(stop, "/usr/lib/wine/wineserver", {"-k"})) {
        waitChild(stop, 60000, stopped);
        closeChild(stop);
    }
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_EQ(linesStartingWith(run.lines, "tarvo: creating the Wine prefix " + prefix.string()).size(), 1u)
        << testing::PrintToString(run.lines);
    EXPECT_TRUE(fs::is_regular_file(prefix / "system.reg"));
    EXPECT_EQ(readWav((dir.path / "out.wav").string()).getNumSamples(), 4800);
}

// Runs Wine's server program on the tests' prefix (-k: stop it, -p: keep
// it running), with its output going nowhere.
void runWineServer(const char* option)
{
    ChildProcess server;
    ChildExit ended;
    SpawnExtras extras;
    extras.discardOutput = true;
    ASSERT_TRUE(spawnChild(server, "/usr/lib/wine/wineserver", {option}, extras));
    waitChild(server, 60000, ended);
    closeChild(server);
}

// Wine's services are started by wineboot, holding no program's pipes,
// once per lifetime of the prefix's Wine server: after the server quit
// (as it does a few seconds after its last program), the next start runs
// wineboot again rather than let the launcher start them.
TEST(WineBridge, StartsWinesServicesAgainOnceItsServerHasQuit)
{
    const client::WineSetup wine = client::findWine();
    std::string error;
    ASSERT_TRUE(client::prepareWine(wine, error)) << error;
    const std::string socket = client::wineServerSocket(wine.prefix);
    ASSERT_FALSE(socket.empty());
    EXPECT_TRUE(fs::exists(socket)) << socket << ": the server runs";

    runWineServer("-k");
    EXPECT_TRUE(waitFor([&] { return !fs::exists(socket); }, 30000)) << "the server quit";
    ASSERT_TRUE(client::prepareWine(wine, error)) << error;
    EXPECT_TRUE(fs::exists(socket)) << "wineboot started the server and its services again";

    // The rest of the run keeps one server, as dev.sh started it.
    runWineServer("-p");
    TempDir dir;
    const std::string job = slotJob(dir, "gain.json", windowsBundle("TarvoDpfGain"), "");
    writeNoiseWav((dir.path / "in.wav").string(), 2, 4800);
    const BridgeRun run = runProgram(TARVO_RENDER_PATH, {job, (dir.path / "in.wav").string(),
                                                         (dir.path / "out.wav").string(), "--quiet"}, 300000);
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
}

}  // namespace
}  // namespace tarvo
