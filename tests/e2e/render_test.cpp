// tarvo_render end to end: real audio files, the real bridge, real plug-ins.
#include "bridge_support.h"
#include "juce_support.h"
#include "render_fixture.h"
#include "wav_files.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif

namespace tarvo {
namespace {

using namespace testing_support;

TEST_F(Render, PassThroughIsBitIdentical)
{
    // The 77 extra frames make the length odd, so with any even block size the last block is only
    // partly filled. Losing or padding that remainder would show in the length check below.
    const juce::AudioBuffer<float> input = writeNoiseWav(in("in.wav"), 2, 48000 + 77);
    const BridgeRun run = runProgram(renderPath(), {passJob, in("in.wav"), in("out.wav")});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    ASSERT_EQ(run.lines.size(), 1u) << "nothing but the summary when not a terminal";
    // rfind with position 0 tests for a prefix. 48077 frames at 48000 Hz are 1.0016 s, printed as
    // 1.00. The time taken follows and varies from run to run, which is why the line is checked in
    // two pieces.
    EXPECT_EQ(run.lines[0].rfind("tarvo_render: 48077 frames, 1.00 s of audio in ", 0), 0u) << run.lines[0];
    EXPECT_NE(run.lines[0].find("latency 0 samples (none), 0 of 0 plug-ins loaded -> " + in("out.wav")), std::string::npos)
        << run.lines[0];
    double rate = 0;
    const juce::AudioBuffer<float> output = readWav(in("out.wav"), &rate);
    EXPECT_EQ(rate, 48000.0);
    // Channels and length are asserted before the samples are compared, because the comparison
    // reads 48077 frames from two channels without looking at the size again.
    ASSERT_EQ(output.getNumChannels(), 2);
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());
    // memcmp compares bits, which is stricter than ==: 0.0 and -0.0 are equal as floats but differ
    // here.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(output.getReadPointer(c), input.getReadPointer(c), sizeof(float) * 48077), 0) << c;
    expectNothingLeftBehind(dir, run.pid);
}

// The JUCE test plug-in at gain 0.5 with a delay of 64 samples: the output is
// exactly half the input, aligned once the latency is compensated.
TEST_F(Render, ATestPluginScalesExactlyAndItsLatencyIsCompensated)
{
    // Preset values are normalised. 64/4096 asks for 64 samples of latency, and 0.125 gives the
    // factor 0.5 that the loop below expects.
    const std::string preset = makePresetBase64(testGainBundle(), {{"Gain", 0.125f}, {"Latency", 64.0f / 4096.0f}});
    // Stops here if no preset could be made; otherwise the job would carry an empty one and the
    // test would fail later for a less obvious reason.
    ASSERT_FALSE(preset.empty());
    const std::string job = dir.write("half.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                       R"(", "preset_b64": ")" + preset + R"("}]})");
    const juce::AudioBuffer<float> input = writeNoiseWav(in("in.wav"), 2, 10000);
    // With blocks of 64 the plug-in's delay is exactly one block, so the first block it returns
    // holds nothing of the input, and compensation has to drop all of it.
    const BridgeRun run = runProgram(renderPath(), {job, in("in.wav"), in("out.wav"), "--block", "64"});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_NE(run.lines.back().find("latency 64 samples compensated, 1 of 1 plug-ins loaded"), std::string::npos)
        << run.lines.back();
    const juce::AudioBuffer<float> output = readWav(in("out.wav"));
    ASSERT_EQ(output.getNumChannels(), 2);
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());
    // Exact equality is fair here because halving a binary float only lowers its exponent. Without
    // compensation the output would sit 64 frames late and fail almost at once.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ(output.getSample(c, i), 0.5f * input.getSample(c, i)) << "channel " << c << " frame " << i;
    expectNothingLeftBehind(dir, run.pid);
}

// A plug-in that cannot be loaded is said, with the bridge's own line, even
// with --quiet; --allow-missing renders anyway, and a job without fx_chain
// is a plain copy, said so.
TEST_F(Render, SaysWhatOfTheChainDidNotLoad)
{
    const juce::AudioBuffer<float> input = writeNoiseWav(in("in.wav"), 2, 4800);
    // The same job runs twice: refused first, then let through with --allow-missing. The refused
    // run goes first so that the check for an absent out.wav means something.
    const BridgeRun refused = runProgram(renderPath(), {missingPluginJob, in("in.wav"), in("out.wav"), "--quiet"});
    EXPECT_EQ(refused.exit.exitCode, 4);
    // The bridge's line must come through exactly once, even though --quiet was given.
    EXPECT_EQ(linesStartingWith(refused.lines, "tarvo_bridge: "),
              (std::vector<std::string>{"tarvo_bridge: [TarvoEngine] slot 0 no VST3 desc: /nonexistent/Typo.vst3"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));

    const BridgeRun allowed = runProgram(renderPath(), {missingPluginJob, in("in.wav"), in("out.wav"), "--allow-missing"});
    ASSERT_EQ(allowed.exit.exitCode, 0) << testing::PrintToString(allowed.lines);
    EXPECT_NE(allowed.lines.back().find("0 of 1 plug-ins loaded"), std::string::npos) << allowed.lines.back();
    // The slot that did not load passes its input on unchanged; one sample of the second channel
    // stands for the rest.
    EXPECT_EQ(readWav(in("out.wav")).getSample(1, 100), input.getSample(1, 100));

    const std::string noChain = dir.write("nochain.json", R"({"sample_rate": 48000})");
    const BridgeRun copied = runProgram(renderPath(), {noChain, in("in.wav"), in("copy.wav"), "--quiet"});
    ASSERT_EQ(copied.exit.exitCode, 0) << testing::PrintToString(copied.lines);
    // --quiet does not silence the notice about the absent chain: it comes first, followed by one
    // more line.
    ASSERT_EQ(copied.lines.size(), 2u) << testing::PrintToString(copied.lines);
    EXPECT_EQ(copied.lines[0], "tarvo_render: no fx_chain: audio passes through unchanged");
    expectNothingLeftBehind(dir, refused.pid);
}

// A batch where one file makes the JUCE test plug-in crash (it carries the
// plug-in's crash marker): every other file is rendered, the crashed one is
// tried once more in a fresh bridge, then reported with its crash line.
TEST_F(Render, BatchRendersEveryFileButTheOneThatCrashes)
{
    const std::string preset = makePresetBase64(testGainBundle(), {{"Gain", 0.125f}});
    ASSERT_FALSE(preset.empty());
    const std::string job = dir.write("half.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                       R"(", "preset_b64": ")" + preset + R"("}]})");
    std::filesystem::create_directories(dir.path / "in" / "sub");
    const juce::AudioBuffer<float> a = writeNoiseWav(in("in/a.wav"), 2, 9000);
    // Differs from the other inputs in folder depth, channel count and sample rate, so one batch
    // has to cope with mixed formats and repeat the subfolder under the output folder.
    const juce::AudioBuffer<float> c = writeNoiseWav(in("in/sub/c.wav"), 1, 7000, 44100.0);
    juce::AudioBuffer<float> b = writeNoiseWav(in("in/b.wav"), 2, 9000);
    // The marker overwrites one sample of an otherwise ordinary file, and the file is then written
    // again. The job itself is harmless, so only this input brings the bridge down.
    b.setSample(1, 4321, 12345.0f);  // the test plug-in's crash marker
    writeWav(in("in/b.wav"), b, 48000.0);

    const BridgeRun run = runProgram(renderPath(), {job, in("in"), "--out-dir", in("out"), "--jobs", "2",
                                                    "--report", in("report.json")});
    EXPECT_EQ(run.exit.exitCode, 5) << testing::PrintToString(run.lines);
    // Guards the index below: size() is unsigned, so with fewer than two lines size() - 2 would
    // wrap around to a huge number.
    ASSERT_GE(run.lines.size(), 2u);
    // The summary is the last line but one, because the failures are listed after it.
    EXPECT_NE(run.lines[run.lines.size() - 2].find("2 of 3 files rendered, 1 failed"), std::string::npos)
        << testing::PrintToString(run.lines);
    // The raw string spares doubling the backslashes. Either ending is accepted, the POSIX signal
    // or the Windows exception, while the crash line itself reads the same on both.
    EXPECT_TRUE(std::regex_search(run.lines.back(), std::regex(
        R"(^tarvo_render: failed .*b\.wav: bridge crashed \((signal 11|exception 0xc0000005)\): \[CRASH\] tarvo_bridge exception code=0xc0000005 addr=0x[0-9A-F]{16}$)")))
        << run.lines.back();

    // The others, exactly half of their input; the crashed one not at all.
    const juce::AudioBuffer<float> outA = readWav(in("out/a.wav"));
    // The path below the input folder is kept: in/sub/c.wav becomes out/sub/c.wav.
    const juce::AudioBuffer<float> outC = readWav(in("out/sub/c.wav"));
    ASSERT_EQ(outA.getNumSamples(), a.getNumSamples());
    ASSERT_EQ(outC.getNumSamples(), c.getNumSamples());
    EXPECT_EQ(outA.getSample(1, 5000), 0.5f * a.getSample(1, 5000));
    // The input is mono and the output stereo, so the output's second channel is compared with the
    // input's only channel.
    EXPECT_EQ(outC.getSample(1, 3000), 0.5f * c.getSample(0, 3000));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out" / "b.wav"));
    // A render that crashed halfway must not leave its partial file in any subfolder either, hence
    // the recursive walk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path / "out"))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();

    const juce::var report = juce::JSON::parse(juce::File(juce::String::fromUTF8(in("report.json").c_str())));
    // The report has to agree with the printed summary: 3 files in total, 2 rendered, 1 failed.
    EXPECT_EQ(static_cast<int>(report["total"]), 3);
    EXPECT_EQ(static_cast<int>(report["rendered"]), 2);
    EXPECT_EQ(static_cast<int>(report["failed"]), 1);
    // Counts the failed entries, because the checks inside the loop say nothing when no entry has
    // failed.
    int crashed = 0;
    for (const juce::var& file : *report["files"].getArray()) {
        if (file["status"].toString() != "failed")
            continue;
        ++crashed;
        EXPECT_TRUE(file["input"].toString().endsWith("b.wav"));
        EXPECT_EQ(static_cast<int>(file["attempts"]), 2) << "tried once more in a fresh bridge";
        EXPECT_TRUE(file["reason"].toString().contains("[CRASH] tarvo_bridge exception code=0xc0000005"));
    }
    EXPECT_EQ(crashed, 1);
}

TEST_F(Render, BatchWritesTheFormatAskedForAndEndsWellWhenAllRender)
{
    writeNoiseWav(in("one.wav"), 2, 4800);
    writeNoiseWav(in("two.wav"), 2, 4800);
    // The inputs are named one by one here, not found in a folder, and --format replaces the
    // extension: one.wav becomes out/one.aiff.
    const BridgeRun run = runProgram(renderPath(), {passJob, in("one.wav"), in("two.wav"), "--out-dir", in("out"),
                                                    "--format", "aiff", "--quiet"});
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    // With --quiet a batch still prints its summary, and nothing else.
    ASSERT_EQ(run.lines.size(), 1u) << testing::PrintToString(run.lines);
    EXPECT_NE(run.lines[0].find("2 of 2 files rendered, 0 failed"), std::string::npos) << run.lines[0];
    EXPECT_EQ(readWav(in("out/one.aiff")).getNumSamples(), 4800);
    EXPECT_EQ(readWav(in("out/two.aiff")).getNumSamples(), 4800);
}

TEST_F(Render, HelpPrintsTheUsage)
{
    for (const char* flag : {"--help", "-h"}) {
        const BridgeRun run = runProgram(renderPath(), {flag});
        // Asking for help is a success with 0, unlike a wrong command line, which ends with 1.
        EXPECT_EQ(run.exit.exitCode, 0);
        EXPECT_EQ(run.output.rfind("usage: tarvo_render JOB.json INPUT OUTPUT", 0), 0u) << run.output;
        // Every option it takes, --plan and -h included.
        for (const char* option : {"--plan", "--scheduler ADDRESS", "--retries N", "--help | -h", "--wine"})
            EXPECT_NE(run.output.find(option), std::string::npos) << option << " missing from:\n" << run.output;
        // The usage must arrive in run.output alone, while run.lines, where the other tests find
        // the messages, stays empty.
        EXPECT_TRUE(run.lines.empty());
    }
}

TEST_F(Render, MaximiserIsAlignedOnceItsLatencyIsCompensated)
{
#ifdef _WIN32
    GTEST_SKIP() << "Debian's zam-plugins exist as Linux plug-ins only";
#endif
    // The input is kept in memory because both outputs, compensated and raw, are measured against
    // it.
    const juce::AudioBuffer<float> input = writeNoiseWav(in("in.wav"), 2, 48000, 48000.0, 0.05f);

    const BridgeRun compensated = runProgram(renderPath(), {maximJob, in("in.wav"), in("aligned.wav")});
    ASSERT_EQ(compensated.exit.exitCode, 0) << testing::PrintToString(compensated.lines);
    EXPECT_NE(compensated.lines.back().find("latency 480 samples compensated, 1 of 1 plug-ins loaded"), std::string::npos)
        << compensated.lines.back();
    const juce::AudioBuffer<float> aligned = readWav(in("aligned.wav"));
    // correlationPeak reads both buffers as 48000 frames long, so the lengths must agree before it
    // is called.
    ASSERT_EQ(aligned.getNumSamples(), input.getNumSamples());
    // The plug-in changes the samples, so they cannot be compared one by one. The lag at which
    // both signals match best still shows the alignment, and it is looked for from -1000 to 1000,
    // well beyond the 480 samples in question.
    EXPECT_EQ(correlationPeak(input.getReadPointer(0), aligned.getReadPointer(0), 48000, 1000), 0);

    const BridgeRun raw = runProgram(renderPath(), {maximJob, in("in.wav"), in("raw.wav"), "--no-latency-compensation"});
    ASSERT_EQ(raw.exit.exitCode, 0);
    EXPECT_NE(raw.lines.back().find("latency 480 samples not compensated"), std::string::npos) << raw.lines.back();
    const juce::AudioBuffer<float> delayed = readWav(in("raw.wav"));
    ASSERT_EQ(delayed.getNumSamples(), input.getNumSamples());
    // A positive lag means a late output: output[i + 480] matches input[i]. This second run shows
    // that the peak at 0 above is due to compensation and not to a plug-in without delay. As the
    // length stays that of the input, the last 480 input frames do not appear in this file.
    EXPECT_EQ(correlationPeak(input.getReadPointer(0), delayed.getReadPointer(0), 48000, 1000), 480);
    expectNothingLeftBehind(dir, compensated.pid);
    expectNothingLeftBehind(dir, raw.pid);
}

// A plug-in with a program parameter (every zam plug-in has one): the
// job's parameters hold, not the program's values sent over them.
TEST_F(Render, ParametersByNameHoldOnAPluginWithAProgramParameter)
{
#ifdef _WIN32
    GTEST_SKIP() << "Debian's zam-plugins exist as Linux plug-ins only";
#endif
    writeNoiseWav(in("in.wav"), 2, 48000, 48000.0, 0.5f);
    // The parameters are given by name and in the plug-in's own units, a threshold of -30 and a
    // ratio of 10, not as normalised values.
    const std::string compressed = dir.write("compressed.json", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3",
                                                                   "parameters": {"Threshold": -30, "Ratio": 10}}]})");
    // The same plug-in without parameters serves as the reference, so the comparison shows the
    // effect of the two settings alone.
    const std::string plain = dir.write("plain.json", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"}]})");
    // The braces copy both paths, but comparing job with plain still works because it compares
    // text, not addresses.
    for (const std::string& job : {compressed, plain}) {
        const BridgeRun run = runProgram(renderPath(), {job, in("in.wav"), in(job == plain ? "plain.wav" : "compressed.wav")});
        ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    }
    const juce::AudioBuffer<float> quieter = readWav(in("compressed.wav")), louder = readWav(in("plain.wav"));
    // Less than half the level is more than 6 dB down. If the program's values replaced the job's,
    // both files would come out about equally loud and this would fail.
    EXPECT_LT(quieter.getRMSLevel(0, 0, 48000), 0.5f * louder.getRMSLevel(0, 0, 48000));
}

// The Windows build hosts no LV2: an LV2 entry is a plug-in that did not
// load, said in one line.
TEST_F(Render, AnLv2EntryIsSaidNotToBeHostedOnWindows)
{
#ifndef _WIN32
    GTEST_SKIP() << "the Linux build hosts LV2 (tests/e2e/lv2_test.cpp)";
#endif
    writeNoiseWav(in("in.wav"), 2, 4800);
    // An LV2 plug-in is named by its URI, so the "path" is not a file path, and the message has to
    // repeat it as given.
    const std::string job = dir.write("lv2.json", R"({"fx_chain": [{"type": "lv2", "path": "urn:zamaudio:ZaMaximX2"}]})");
    const BridgeRun run = runProgram(renderPath(), {job, in("in.wav"), in("out.wav"), "--quiet"});
    // The same code as for a VST3 file that is not there: to the caller both are a chain that did
    // not load.
    EXPECT_EQ(run.exit.exitCode, 4);
    EXPECT_EQ(linesStartingWith(run.lines, "tarvo_bridge: "),
              (std::vector<std::string>{
                  "tarvo_bridge: [TarvoEngine] slot 0 no LV2 plugin (LV2 is not hosted in this build): urn:zamaudio:ZaMaximX2"}));
}

TEST_F(Render, MonoInBecomesStereoOutAndTheTailIsAdded)
{
    const juce::AudioBuffer<float> input = writeNoiseWav(in("mono.wav"), 1, 22050, 22050.0);
    // One second at 22050 Hz plus half a second of tail. Blocks of 100 do not divide 22050, so the
    // block in which the input ends holds 50 input frames and 50 frames of tail.
    const BridgeRun run = runProgram(renderPath(), {passJob, in("mono.wav"), in("out.wav"), "--tail", "0.5", "--block", "100"});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    double rate = 0;
    const juce::AudioBuffer<float> output = readWav(in("out.wav"), &rate);
    // Without --sample-rate the output keeps the input's rate, even an uncommon one.
    EXPECT_EQ(rate, 22050.0);
    ASSERT_EQ(output.getNumChannels(), 2);
    // The tail is counted at the file's own rate: 0.5 s of 22050 Hz is 11025 frames, 33075 in all.
    ASSERT_EQ(output.getNumSamples(), 22050 + 11025);
    for (int i = 0; i < 22050; ++i) {
        ASSERT_EQ(output.getSample(0, i), input.getSample(0, i)) << i;
        ASSERT_EQ(output.getSample(1, i), input.getSample(0, i)) << i;
    }
    // The chain is empty, so nothing rings on and the tail must be exact silence. Anything else
    // here would be leftover audio from an earlier block.
    for (int i = 22050; i < output.getNumSamples(); ++i)
        ASSERT_EQ(output.getSample(0, i), 0.0f) << i;
}

TEST_F(Render, WritesTheFormatTheExtensionNames)
{
    const juce::AudioBuffer<float> input = writeNoiseWav(in("in.wav"), 2, 4800);
#ifdef _WIN32
    const char* const names[] = {"out.aiff"};  // no FLAC or Vorbis on Windows
#else
    const char* const names[] = {"out.flac", "out.aiff", "out.ogg"};
#endif
    for (const char* name : names) {
        const BridgeRun run = runProgram(renderPath(), {passJob, in("in.wav"), in(name), "--quiet"});
        ASSERT_EQ(run.exit.exitCode, 0) << name << testing::PrintToString(run.lines);
        // Despite its name the helper has to open each of these formats, not WAV alone.
        const juce::AudioBuffer<float> output = readWav(in(name));
        EXPECT_EQ(output.getNumChannels(), 2) << name;
        // At least as long, not equal, which leaves room for an encoder that pads the end.
        EXPECT_GE(output.getNumSamples(), 4800) << name;
        // The encoders are lossy or 24-bit: close, not identical (Ogg only roughly).
        const float tolerance = std::string(name) == "out.ogg" ? 0.2f : 1e-5f;
        EXPECT_NEAR(output.getSample(0, 1000), input.getSample(0, 1000), tolerance) << name;
    }
}

#ifndef _WIN32
// On a terminal (here the pseudo-terminal of script(1)): the progress bar and
// the bridge's own lines, prefixed.
TEST_F(Render, OnATerminalShowsProgressAndTheBridgesLines)
{
    // Three seconds of audio; the length comes back as "/3.0 s" in the progress pattern below.
    writeNoiseWav(in("in.wav"), 2, 48000 * 3);
    // One plug-in that cannot be found and one that can, so the run shows a load failure and still
    // ends with "1 of 2 plug-ins loaded".
    const std::string job = dir.write("missing.json", R"({"fx_chain": [{"type": "vst3", "path": "/nonexistent/Missing.vst3"},
                                                                        {"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"}]})");
    // script takes the command as a single string and gives it to a shell, so each path is put in
    // single quotes.
    const std::string command = "'" + renderPath() + "' '" + job + "' '" + in("in.wav") + "' '" + in("out.wav") +
                                "' --sample-rate 44100 --block 128 --allow-missing";
    // -q drops script's own messages, -e passes on the exit code of the command, without which the
    // check below would prove nothing, and -c gives the command. The transcript goes to /dev/null,
    // as the output is captured anyway.
    const BridgeRun run = runProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
    ASSERT_EQ(run.exit.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("tarvo_bridge: [TarvoEngine] slot 0 no VST3 desc: /nonexistent/Missing.vst3"), std::string::npos)
        << run.output;
    // The options set the format the bridge is asked for.
    EXPECT_NE(run.output.find("tarvo_bridge: [TarvoLoop] prepared sr=44100 block=128 latency=0"), std::string::npos);
    EXPECT_NE(run.output.find("tarvo_bridge: [TarvoLoop] ready"), std::string::npos);
    // Lines with this tag are held back even on a terminal, where the bridge's other lines are
    // shown.
    EXPECT_EQ(run.output.find("[TarvoPerf]"), std::string::npos);
    // Matches the bar at any stage, since the numbers depend on the machine: hashes, then dots, a
    // percentage, the seconds done out of 3.0, the speed and the time left.
    EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(\[#*\.*\] +[0-9]+% [0-9.]+/3\.0 s  [0-9.]+x realtime  ETA [0-9.]+ s)")))
        << run.output;
    EXPECT_NE(run.output.find("1 of 2 plug-ins loaded"), std::string::npos);
}
#endif

// ---- inputs are never overwritten ------------------------------------------

std::string fileBytes(const std::filesystem::path& path)
{
    // Binary mode keeps Windows from translating line ends. A file that cannot be opened reads as
    // an empty string, so a deleted input shows up as a difference.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Every path below `folder`, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder)
{
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(entry.path().string());
    // The order in which a folder is walked is unspecified, so two listings can be compared only
    // once they are sorted. Links to folders are listed but not followed.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// One row: a command line whose output would land on an input, and the refusal it must get. The
// name becomes the test's suffix and so must be unique.
struct OverwriteCase {
    const char* name;
    std::vector<std::string> arguments;  // @DIR@ and @PASS@ replaced
    std::string line;                    // a regular expression for the last line
    bool needsLinks = false;             // a folder link (POSIX)
};

// Takes the folder and the job files from the fixture and the row from GetParam().
class OverwriteRefusals : public Render, public testing::WithParamInterface<OverwriteCase> {};

// An output that would replace an input, however the paths are spelled, is
// refused before anything is rendered: exit 1 with the offending path, and
// every input as it was.
TEST_P(OverwriteRefusals, LeaveEveryInputAsItWas)
{
#ifdef _WIN32
    if (GetParam().needsLinks)
        GTEST_SKIP() << "folder links are a POSIX case";
#endif
    std::filesystem::create_directories(dir.path / "in");
    writeNoiseWav(in("in/a.wav"), 2, 4800);
    writeNoiseWav(in("in/b.wav"), 2, 4800);
    // The link is made before the listing is taken, so it belongs to the state that must be
    // unchanged afterwards.
    if (GetParam().needsLinks)
        std::filesystem::create_directory_symlink(dir.path / "in", dir.path / "alias");
    // Contents and names are both recorded: the bytes reveal an input that was rewritten, the
    // listing a file or folder that was added or removed.
    const std::string a = fileBytes(dir.path / "in" / "a.wav");
    const std::string b = fileBytes(dir.path / "in" / "b.wav");
    const std::vector<std::string> before = listing(dir.path);
    std::vector<std::string> arguments;
    for (std::string argument : GetParam().arguments) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"@DIR@", dir.path.string()}, {"@PASS@", passJob}})
            if (const std::size_t at = argument.find(key); at != std::string::npos)
                argument.replace(at, key.size(), value);
        arguments.push_back(argument);
    }
    const BridgeRun run = runProgram(renderPath(), arguments);
    // Refused like a wrong command line, with 1, because it is decided from the paths alone.
    EXPECT_EQ(run.exit.exitCode, 1) << testing::PrintToString(run.lines);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(std::regex_search(run.lines.back(), std::regex(GetParam().line))) << run.lines.back();
    EXPECT_EQ(fileBytes(dir.path / "in" / "a.wav"), a);
    EXPECT_EQ(fileBytes(dir.path / "in" / "b.wav"), b);
    // This also covers what the byte checks cannot see, such as a partial file or an output folder
    // created before the refusal.
    EXPECT_EQ(listing(dir.path), before) << "nothing written, nothing removed";
}

// Each kind of clash comes in several spellings: the same text, a detour through "..", and a link
// to the folder. Comparing paths as strings would catch only the first. In the batch patterns the
// unescaped dot of "in.a" stands for either path separator.
INSTANTIATE_TEST_SUITE_P(Cases, OverwriteRefusals, testing::Values(
    OverwriteCase{"output_is_the_input", {"@PASS@", "@DIR@/in/a.wav", "@DIR@/in/a.wav"},
                  "^tarvo_render: OUTPUT would replace the input .*a\\.wav$"},
    OverwriteCase{"output_spelled_otherwise", {"@PASS@", "@DIR@/in/a.wav", "@DIR@/in/../in/./a.wav"},
                  "^tarvo_render: OUTPUT would replace the input .*a\\.wav$"},
    OverwriteCase{"output_through_a_folder_link", {"@PASS@", "@DIR@/in/a.wav", "@DIR@/alias/a.wav"},
                  "^tarvo_render: OUTPUT would replace the input .*a\\.wav$", true},
    OverwriteCase{"batch_of_files_into_their_own_folder", {"@PASS@", "@DIR@/in/a.wav", "@DIR@/in/b.wav", "--out-dir", "@DIR@/in"},
                  "^tarvo_render: .*in.a\\.wav would replace the input .*in.a\\.wav: choose another --out-dir$"},
    OverwriteCase{"batch_of_a_folder_into_itself", {"@PASS@", "@DIR@/in", "--out-dir", "@DIR@/in/../in"},
                  "^tarvo_render: .*a\\.wav would replace the input .*a\\.wav: choose another --out-dir$"},
    OverwriteCase{"batch_into_a_link_to_its_folder", {"@PASS@", "@DIR@/in", "--out-dir", "@DIR@/alias"},
                  "^tarvo_render: .*a\\.wav would replace the input .*a\\.wav: choose another --out-dir$", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows names differ only in letter case when the folder is the same: two
// inputs whose outputs would be one file there are not both written.
TEST_F(Render, OutputsThatDifferOnlyInLetterCaseAreOneFileOnWindows)
{
    // Two source folders are needed because a file system that ignores case could not hold both
    // names in one.
    std::filesystem::create_directories(dir.path / "x");
    std::filesystem::create_directories(dir.path / "y");
    writeNoiseWav(in("x/Take.wav"), 2, 4800);
    writeNoiseWav(in("y/take.wav"), 2, 4800);
    // Files named one by one go straight into the output folder, so the two results would be
    // out/Take.wav and out/take.wav.
    const BridgeRun run = runProgram(renderPath(), {passJob, in("x/Take.wav"), in("y/take.wav"), "--out-dir", in("out")});
#ifdef _WIN32
    // The first input keeps the name and the second is reported as failed, which makes the batch
    // end with 5.
    EXPECT_EQ(run.exit.exitCode, 5) << testing::PrintToString(run.lines);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(std::regex_search(run.lines.back(), std::regex("failed .*take\\.wav: cannot read .*: same output as .*Take\\.wav$")))
        << run.lines.back();
#else
    // Where case counts these are two different files, and both must be written.
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "out" / "Take.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "out" / "take.wav"));
#endif
}

}  // namespace
}  // namespace tarvo
