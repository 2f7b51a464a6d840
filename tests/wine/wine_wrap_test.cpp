// A Windows plug-in wrapped with --wine, played by ffmpeg's lv2 filter
// through the Windows bridge under Wine: what the Linux build of the same
// plug-in gives through tarvo_render, to the bit.
#include "environment_setting.h"
#include "wav_files.h"
#include "wine_fixture.h"
#include "wrap_fixture.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace testing_support;

// Both renders start from the same noise file and the same gain, so the one difference left is the
// path: wrapper, Windows bridge and Wine on one side, the native build on the other.
TEST(WrapUnderWine, TheWindowsDpfGainInFfmpegGivesWhatItsLinuxBuildGives)
{
    TempDir dir;
    const Wrapped made = wrapInto(dir, {windowsBundle("TarvoDpfGain"), "--wine"});
    ASSERT_FALSE(made.uri.empty());
    // Checks that tarvo_wrap itself reported the Wine route, so that equal sound cannot come from
    // some other way of loading the plug-in.
    EXPECT_NE(made.run.output.find("under Wine"), std::string::npos) << made.run.output;
    const std::string in = (dir.path / "in.wav").string();
    writeNoiseWav(in, 2, 48000, 48000.0, 0.5f);
    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    const std::string uri = ffmpegUri(made.uri);
    const BridgeRun ffmpeg = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", in,
                                                           "-af", "lv2=p=" + uri + ":c=gain=1.5", "-c:a", "pcm_f32le",
                                                           "-y", (dir.path / "out.wav").string()},
                                        300000);
    ASSERT_EQ(ffmpeg.exit.exitCode, 0) << testing::PrintToString(ffmpeg.lines);
    // The job's Gain of 1.5 mirrors the gain=1.5 given to ffmpeg; change one and the other must
    // follow.
    const std::string reference = jobOfOne(dir, "linux.json", "vst3", testVst3("TarvoDpfGain"), "\"Gain\": 1.5");
    ASSERT_EQ(runProgram(TARVO_RENDER_PATH, {reference, in, (dir.path / "render.wav").string(), "--quiet"}).exit.exitCode, 0);
    const juce::AudioBuffer<float> out = readWav((dir.path / "out.wav").string());
    const juce::AudioBuffer<float> linux = readWav((dir.path / "render.wav").string());
    // The loop below reads out up to frame 47999, so a shorter file has to stop the test here.
    ASSERT_EQ(out.getNumSamples(), 48000);
    // The wrapped sound comes 256 frames late: out's frame 256 is held against the render's frame
    // 0, and out's 47999 against 47743.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i + 256 < 48000; ++i)
            ASSERT_EQ(out.getSample(channel, i + 256), linux.getSample(channel, i)) << "channel " << channel << " frame " << i;
}

}  // namespace
}  // namespace tarvo
