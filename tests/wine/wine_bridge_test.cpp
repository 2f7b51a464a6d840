// The Windows bridge under Wine, driven from Linux: the Linux tarvo_render,
// tarvo_scan and client library against the Windows build's programs and
// plug-ins. Run after the Windows build (CTest label `wine`). Here: the same
// render as the Linux build, and faults. (The wake-ups:
// wine_wake_ups_test.cpp; the live chain: wine_live_test.cpp; the scanner
// and the prefix: wine_scan_prefix_test.cpp.)
#include "bridge_support.h"
#include "juce_support.h"
#include "wav_files.h"
#include "wine_fixture.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void expectSameAudio(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    ASSERT_EQ(a.getNumChannels(), b.getNumChannels());
    ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ(a.getSample(c, i), b.getSample(c, i)) << "channel " << c << " frame " << i;
}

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

}  // namespace
}  // namespace tarvo
