// Wrapped plug-ins in LV2 hosts no one here wrote (Debian's ffmpeg and its
// lv2 filter, lilv's lv2apply), against tarvo_render of the same chain;
// tarvo_wrap's own command line: its refusals, --list and --remove.
#include "environment_setting.h"
#include "wav_files.h"
#include "wrap_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr int frames = 96000;  // 2 s at 48 kHz

// Plays in through the wrapped plug-in and writes out. controls are symbol=value pairs joined by
// '|', as in "threshold=-30|ratio=8"; with none, c= is left out and the ports stay at their
// defaults.
BridgeRun runFfmpeg(const std::string& in, const std::string& out, const std::string& uri, const std::string& controls)
{
    // The one bare colon here parts p= from c=, which is why the URI's own colons have to be
    // escaped: urn:a with gain=2 becomes lv2=p=urn\\:a:c=gain=2.
    const std::string filter = "lv2=p=" + ffmpegUri(uri) + (controls.empty() ? "" : ":c=" + controls);
    // The output is 32-bit float, because an integer format would round the samples and spoil the
    // bit comparison.
    return runProgram("/usr/bin/ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", in, "-af", filter,
                                          "-c:a", "pcm_f32le", "-y", out},
                      300000);
}

// The chain's latency, as tarvo_wrap's line tells it.
int chainLatencyOf(const Wrapped& wrapped)
{
    // Gives -1 when the line has no latency, which callers can tell from a chain that reports 0.
    std::smatch found;
    const std::regex latency("latency (\\d+) samples");
    return std::regex_search(wrapped.run.output, found, latency) ? std::stoi(found[1]) : -1;
}

// `late` equals `reference` from `lag` frames on, in both channels, to
// the bit, as far as both go.
::testing::AssertionResult sameAfter(const juce::AudioBuffer<float>& late, const juce::AudioBuffer<float>& reference,
                                     int lag)
{
    if (late.getNumChannels() != 2 || reference.getNumChannels() != 2)
        return ::testing::AssertionFailure() << "not stereo";
    // With 96000 frames on both sides and a lag of 256, the first 95744 reference frames are
    // compared; the lag pushes the rest past the end of late.
    const int length = std::min(late.getNumSamples() - lag, reference.getNumSamples());
    // Without this, an output cut short, or a length below zero, would pass after comparing few
    // frames or none. For a reference of 96000 frames at least 48000 must overlap.
    if (length < reference.getNumSamples() / 2)
        return ::testing::AssertionFailure() << "too short: " << late.getNumSamples() << " frames";
    // Exact inequality, with no tolerance: the first sample that differs ends the search and is
    // reported with both values.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < length; ++i)
            if (late.getSample(channel, i + lag) != reference.getSample(channel, i))
                return ::testing::AssertionFailure() << "channel " << channel << " frame " << i << ": "
                                                     << late.getSample(channel, i + lag) << " against "
                                                     << reference.getSample(channel, i);
    return ::testing::AssertionSuccess();
}

// One plug-in or chain to play through ffmpeg, with the same settings written twice: as port
// values for the wrapper and as parameters for the reference job.
struct HostCase {
    const char* name;
    std::string wrapped;     // what tarvo_wrap takes ("job" for the two-slot job below)
    std::string controls;    // ffmpeg's c=..., by port symbol
    // Written as type|path|parameters and split at the first two bars by the test; the "job" case
    // builds its reference there instead.
    std::string reference;   // the job tarvo_render renders: the same chain, the controls as parameters
};

// The first slot's Gain is fixed at 2. parameters is spliced in right after the second slot's
// path, so it must be empty or begin with a comma.
std::string twoSlotJob(const TempDir& dir, const std::string& parameters)
{
    return dir.write("two.json", "{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"" + testVst3("TarvoTestGain") +
                                     "\", \"parameters\": {\"Gain\": 2}}, {\"type\": \"vst3\", \"path\": "
                                     "\"/usr/lib/vst3/ZamCompX2.vst3\"" + parameters + "}]}");
}

// Controls go by port symbol (gain), references by parameter name (Gain). In the chain of two
// slots the symbols carry the slot's number: s1_gain, s2_threshold.
std::vector<HostCase> hostCases()
{
    return {
        {"juce_gain", testVst3("TarvoTestGain"), "gain=2.5", "vst3|" + testVst3("TarvoTestGain") + "|\"Gain\": 2.5"},
        {"dpf_gain_vst3", testVst3("TarvoDpfGain"), "gain=1.5", "vst3|" + testVst3("TarvoDpfGain") + "|\"Gain\": 1.5"},
        {"zam_comp_vst3", "/usr/lib/vst3/ZamCompX2.vst3", "threshold=-30|ratio=8",
         "vst3|/usr/lib/vst3/ZamCompX2.vst3|\"Threshold\": -30, \"Ratio\": 8"},
        {"dpf_gain_lv2", testLv2("TarvoDpfGain"), "gain=1.5", "lv2|" + testLv2("TarvoDpfGain") + "|\"Gain\": 1.5"},
        {"zam_comp_lv2", "urn:zamaudio:ZamCompX2", "threshold=-30", "lv2|urn:zamaudio:ZamCompX2|\"Threshold\": -30"},
        {"two_slot_job", "job", "s1_gain=2|s2_threshold=-30", "job"},
    };
}

class WrapInFfmpeg : public testing::TestWithParam<HostCase> {};

// ffmpeg's lv2 filter tells no block length: the wrapper free-wheels and
// gathers blocks of 256, so its output is tarvo_render's, to the bit, 256
// frames and the chain's latency late.
TEST_P(WrapInFfmpeg, GivesWhatTarvoRenderGivesAfterTheLatency)
{
    const HostCase& c = GetParam();
    // A case that wraps a VST3 from the system's folder is skipped where that is not installed;
    // the tests' own plug-ins are not asked about.
    if (c.wrapped.find("/usr/lib/vst3/") == 0 && !fs::exists(c.wrapped))
        GTEST_SKIP() << "no " << c.wrapped;
    TempDir dir;
    std::string wrapped = c.wrapped, reference;
    // The wrapped job leaves the second slot's threshold at its default and the reference sets it
    // to -30, so the two agree only if s2_threshold=-30 reaches the second plug-in.
    if (c.wrapped == "job") {
        wrapped = twoSlotJob(dir, "");
        reference = dir.write("reference.json", "{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"" + testVst3("TarvoTestGain") +
                                                    "\", \"parameters\": {\"Gain\": 2}}, {\"type\": \"vst3\", \"path\": "
                                                    "\"/usr/lib/vst3/ZamCompX2.vst3\", \"parameters\": {\"Threshold\": -30}}]}");
    } else {
        // For "lv2|urn:zamaudio:ZamCompX2|..." the bars are at 3 and 26: the type is the first 3
        // characters, the path the 22 from 4 on, the parameters all that follows 26.
        const std::size_t bar = c.reference.find('|'), second = c.reference.find('|', bar + 1);
        reference = jobOfOne(dir, "reference.json", c.reference.substr(0, bar), c.reference.substr(bar + 1, second - bar - 1),
                            c.reference.substr(second + 1));
    }
    const Wrapped made = wrapInto(dir, {wrapped});
    ASSERT_FALSE(made.uri.empty());
    const int latency = chainLatencyOf(made);
    // Stops on the -1 of a missing latency, which would otherwise shift the comparison by one
    // frame and look like wrong sound.
    ASSERT_GE(latency, 0);

    const std::string in = (dir.path / "in.wav").string();
    writeNoiseWav(in, 2, frames, 48000.0, 0.5f);
    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    const BridgeRun ffmpeg = runFfmpeg(in, (dir.path / "ffmpeg.wav").string(), made.uri, c.controls);
    ASSERT_EQ(ffmpeg.exit.exitCode, 0) << testing::PrintToString(ffmpeg.lines);
    const BridgeRun render = runProgram(TARVO_RENDER_PATH, {reference, in, (dir.path / "render.wav").string(), "--quiet"});
    ASSERT_EQ(render.exit.exitCode, 0) << testing::PrintToString(render.lines);
    const juce::AudioBuffer<float> out = readWav((dir.path / "ffmpeg.wav").string());
    EXPECT_EQ(out.getNumSamples(), frames);
    // The wrapper's 256 gathered frames add to the chain's own delay: a chain that reports 64
    // samples is compared from frame 320 on, one that reports 0 from 256.
    EXPECT_TRUE(sameAfter(out, readWav((dir.path / "render.wav").string()), 256 + latency));
}

// The case's name ends the test's name, so it has to be unique and made of letters, digits and
// underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Plugins, WrapInFfmpeg, testing::ValuesIn(hostCases()),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// A DPF-made LV2 plug-in needs the options feature, which ffmpeg's filter
// does not offer: it does not load there, and wrapped it plays.
TEST(WrapInFfmpeg, ADpfLv2PluginFfmpegCannotLoadPlaysWrapped)
{
    TempDir dir;
    const std::string in = (dir.path / "in.wav").string();
    writeNoiseWav(in, 2, 4800, 48000.0, 0.5f);
    // Runs before LV2_PATH points to the test's folder. After that, ffmpeg would fail merely
    // because the plug-in is not in the folder, and the check would prove nothing.
    const BridgeRun raw = runFfmpeg(in, (dir.path / "raw.wav").string(), "urn:zamaudio:ZamCompX2", "");
    // Guards the reason for this test: should ffmpeg come to load the plug-in by itself, the
    // message says so.
    EXPECT_NE(raw.exit.exitCode, 0) << "ffmpeg loads ZamCompX2's LV2 build itself now";
    const Wrapped made = wrapInto(dir, {"urn:zamaudio:ZamCompX2"});
    ASSERT_FALSE(made.uri.empty());
    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    const BridgeRun wrapped = runFfmpeg(in, (dir.path / "wrapped.wav").string(), made.uri, "");
    EXPECT_EQ(wrapped.exit.exitCode, 0) << testing::PrintToString(wrapped.lines);
    // Only the length is checked here; the sound of the wrapped plug-in is compared in the cases
    // above.
    EXPECT_EQ(readWav((dir.path / "wrapped.wav").string()).getNumSamples(), 4800);
}

// lv2apply runs one frame at a time.
TEST(WrapInLv2apply, OneFrameARunGivesWhatTarvoRenderGives)
{
    TempDir dir;
    const Wrapped made = wrapInto(dir, {testVst3("TarvoTestGain")});
    ASSERT_FALSE(made.uri.empty());
    const std::string in = (dir.path / "in.wav").string();
    writeNoiseWav(in, 2, 24000, 48000.0, 0.5f);
    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    // The control is set to 3 by its port symbol, and the reference job below sets the parameter
    // to the same value.
    const BridgeRun apply = runProgram("/usr/bin/lv2apply", {"-i", in, "-o", (dir.path / "out.wav").string(), "-c",
                                                             "gain", "3", made.uri}, 300000);
    ASSERT_EQ(apply.exit.exitCode, 0) << testing::PrintToString(apply.lines);
    const std::string reference = jobOfOne(dir, "reference.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 3");
    ASSERT_EQ(runProgram(TARVO_RENDER_PATH, {reference, in, (dir.path / "render.wav").string(), "--quiet"}).exit.exitCode, 0);
    // The lag is 256 alone, without chainLatencyOf, so this holds as long as the test gain adds no
    // latency of its own.
    EXPECT_TRUE(sameAfter(readWav((dir.path / "out.wav").string()), readWav((dir.path / "render.wav").string()), 256));
}

// A chain with a plug-in that takes MIDI has a MIDI input that hosts of
// audio and controls alone (lv2apply) may leave unconnected.
TEST(WrapInLv2apply, AChainsMidiInputIsOptional)
{
    TempDir dir;
    // The synth in the second slot is what gives the chain its MIDI input; the gain before it
    // takes the audio.
    const std::string job = dir.write("gain_and_synth.json", "{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"" +
                                                                 testVst3("TarvoDpfGain") + "\"}, {\"type\": \"vst3\", \"path\": \"" +
                                                                 testVst3("TarvoDpfSynth") + "\"}]}");
    const Wrapped made = wrapInto(dir, {job});
    ASSERT_FALSE(made.uri.empty());
    const std::string in = (dir.path / "in.wav").string();
    writeNoiseWav(in, 2, 4800, 48000.0, 0.5f);
    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    // lv2apply is told nothing of the MIDI port. The test asks that it ends well and writes all
    // 4800 frames, not what they sound like.
    const BridgeRun apply = runProgram("/usr/bin/lv2apply", {"-i", in, "-o", (dir.path / "out.wav").string(), made.uri});
    EXPECT_EQ(apply.exit.exitCode, 0) << testing::PrintToString(apply.lines);
    EXPECT_EQ(readWav((dir.path / "out.wav").string()).getNumSamples(), 4800);
}

// A crash in the middle of an ffmpeg run: ffmpeg ends well with every
// frame, and the plug-in's sound is back within a second of the crash.
TEST(WrapInFfmpeg, ACrashInTheMiddleCostsFfmpegNothing)
{
    TempDir dir;
    const Wrapped made = wrapInto(dir, {testVst3("TarvoTestGain")});
    ASSERT_FALSE(made.uri.empty());
    juce::AudioBuffer<float> signal(2, 4 * 48000);
    // A fixed seed gives the same signal on each run. The samples lie between -0.5 and 0.5, so the
    // noise cannot hit the crash marker by chance.
    juce::Random random(3);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            signal.setSample(channel, i, random.nextFloat() - 0.5f);
    signal.setSample(0, 48000, 12345.0f);  // the test gain's crash marker, at 1 s
    const std::string in = (dir.path / "in.wav").string();
    writeWav(in, signal, 48000.0);
    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    const BridgeRun ffmpeg = runFfmpeg(in, (dir.path / "out.wav").string(), made.uri, "gain=2");
    EXPECT_EQ(ffmpeg.exit.exitCode, 0) << testing::PrintToString(ffmpeg.lines);
    // The wrapper runs inside ffmpeg, so its message about the crash is looked for among the lines
    // ffmpeg's run gave.
    EXPECT_TRUE(std::any_of(ffmpeg.lines.begin(), ffmpeg.lines.end(),
                            [](const std::string& line) { return line.find("crashed") != std::string::npos; }))
        << "the wrapper says what happened: " << testing::PrintToString(ffmpeg.lines);
    const juce::AudioBuffer<float> out = readWav((dir.path / "out.wav").string());
    // A crash must not cost frames, and the loop below reads both buffers to the end.
    ASSERT_EQ(out.getNumSamples(), signal.getNumSamples());
    // What comes out between the crash at frame 48000 and frame 96000 is left open, since the
    // plug-in may be restarting then.
    const int back = 48000 + 48000;  // a second after the crash
    // Output frame 96000 must be twice input frame 95744, which shows that both the gain of 2 and
    // the lag of 256 survived the restart. Doubling a float is exact, so equality can be asked
    // for. The left channel, which carried the marker, is the one checked.
    for (int i = back; i < out.getNumSamples(); ++i)
        ASSERT_EQ(out.getSample(0, i), 2.0f * signal.getSample(0, i - 256)) << "frame " << i;
}

// ---- tarvo_wrap's command line -------------------------------------------------------------

struct Refusal {
    // Ends the test's name, so the same rule of letters, digits and underscores applies.
    const char* name;
    // The word FOLDER stands for an empty folder that the test makes; other arguments go to
    // tarvo_wrap as they are.
    std::vector<std::string> arguments;  // "JOB:text" is a job file with that text
    // In the cases below, 1 goes with a command line that does not add up and 2 with a plug-in,
    // job or bundle that could not be dealt with.
    int exitCode;
    // A part of the message is enough, so paths and details around it may vary.
    const char* said;                    // in its standard error
};

class WrapRefusals : public testing::TestWithParam<Refusal> {};

// A refusal needs three things to pass: the right exit code, the reason in words, and no bundle
// left behind.
TEST_P(WrapRefusals, SayWhyAndMakeNothing)
{
    const Refusal& c = GetParam();
    TempDir dir;
    fs::create_directories(dir.path / "plain-folder");
    std::vector<std::string> arguments;
    // Paths in the temporary folder are not known when the cases are listed, so they are filled in
    // here. "JOB:{...}" writes what follows the first four characters to job.json and passes that
    // file's path.
    for (const std::string& argument : c.arguments)
        arguments.push_back(argument.rfind("JOB:", 0) == 0 ? dir.write("job.json", argument.substr(4))
                            : argument == "FOLDER"       ? (dir.path / "plain-folder").string()
                                                         : argument);
    // Added to every case, even the one with no arguments, so that a bundle made by mistake lands
    // in the temporary folder and is seen by the last check.
    arguments.insert(arguments.end(), {"--dir", lv2Folder(dir)});
    const BridgeRun run = runProgram(TARVO_WRAP_PATH, arguments, 180000);
    EXPECT_EQ(run.exit.exitCode, c.exitCode) << run.output << testing::PrintToString(run.lines);
    std::string said;
    for (const std::string& line : run.lines)
        said += line + "\n";
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    std::error_code ignored;
    // Either outcome counts as nothing made: the folder was not created, or it was and holds
    // nothing.
    EXPECT_TRUE(!fs::exists(lv2Folder(dir)) || fs::is_empty(lv2Folder(dir), ignored));
}

// /a.vst3 and /b.vst3 need not exist: the words expected there are about the options, not about
// the paths.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapRefusals,
    testing::Values(
        Refusal{"nothing_there", {"/no/such/Plugin.vst3"}, 2, "cannot wrap /no/such/Plugin.vst3: no such plug-in or job"},
        Refusal{"a_plain_folder", {"FOLDER"}, 2, "is no VST3 bundle, LV2 bundle or URI, or job file (.json)"},
        Refusal{"wine_for_lv2", {"urn:zamaudio:ZamCompX2", "--wine"}, 2, "--wine takes Windows VST3 plug-ins"},
        Refusal{"crashes_as_it_loads", {std::string(TARVO_FAULTY_VST3_DIR) + "/CrashOnLoad.vst3"}, 2,
                "crashed while loading"},
        Refusal{"an_empty_chain", {"JOB:{\"fx_chain\": []}"}, 2, "the job's chain names no plug-in to load"},
        Refusal{"an_lv2_bundle_of_many_plugins", {"/usr/lib/lv2/mda.lv2"}, 2, "plug-ins: name one by its URI"},
        Refusal{"a_slot_that_does_not_load", {"JOB:{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"/no/Such.vst3\"}]}"}, 2,
                "[TarvoEngine] slot 0"},
        Refusal{"a_name_for_two", {"--name", "X", "/a.vst3", "/b.vst3"}, 1, "--name names one plug-in"},
        Refusal{"nothing_given", {}, 1, "nothing to wrap"},
        Refusal{"list_with_plugins", {"--list", "/a.vst3"}, 1, "--list takes no plug-in or job to wrap"},
        Refusal{"remove_what_is_not_there", {"--remove", "Nothing"}, 2, "no plug-in wrapped as Nothing"},
        Refusal{"unknown_option", {"--frobnicate"}, 1, "unknown option --frobnicate"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// What tarvo_wrap made is listed; wrapping the same plug-in again replaces
// its bundle (the same folder, the same URI); another plug-in of the same
// name, or a folder it did not make, is left alone; --remove takes a
// bundle by its plug-in's name or its folder's.
TEST(WrapBundles, AreListedReplacedAndRemovedAndNothingElseIsTouched)
{
    TempDir dir;
    // Takes the name the first bundle would get, so tarvo_wrap has to step aside to -2 instead of
    // writing into a folder it did not make.
    fs::create_directories(fs::path(lv2Folder(dir)) / "tarvo-tarvodpfgain.lv2");  // not ours
    const Wrapped first = wrapInto(dir, {testVst3("TarvoDpfGain")});
    // The same plug-in again: it must find its earlier bundle, -2, and not move on to -3.
    const Wrapped again = wrapInto(dir, {testVst3("TarvoDpfGain")});
    // The LV2 build has the same name but is another plug-in, so it gets the next free folder, -3,
    // and a URI of its own.
    const Wrapped lv2 = wrapInto(dir, {testLv2("TarvoDpfGain")});
    const Wrapped named = wrapInto(dir, {testVst3("TarvoTestGain"), "--name", "My Gain"});
    EXPECT_EQ(first.bundle, again.bundle);
    EXPECT_EQ(first.uri, again.uri);
    EXPECT_EQ(fs::path(first.bundle).filename(), "tarvo-tarvodpfgain-2.lv2");
    EXPECT_EQ(fs::path(lv2.bundle).filename(), "tarvo-tarvodpfgain-3.lv2");
    EXPECT_NE(lv2.uri, first.uri);
    // --name sets the folder's name as well: "My Gain" becomes my-gain, lower case with a hyphen
    // for the space.
    EXPECT_EQ(fs::path(named.bundle).filename(), "tarvo-my-gain.lv2");
    EXPECT_TRUE(fs::is_symlink(fs::path(first.bundle) / "tarvo_wrap.so"));

    const BridgeRun list = runProgram(TARVO_WRAP_PATH, {"--list", "--dir", lv2Folder(dir)});
    EXPECT_EQ(list.exit.exitCode, 0);
    // Four wraps make three lines, because the second replaced the first; the folder made by hand
    // is not listed.
    EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), 3) << list.output;
    // A line holds the shown name, the bundle's folder and what was wrapped, with tabs between
    // them.
    EXPECT_NE(list.output.find("My Gain (tarvo)\t" + named.bundle + "\t" + testVst3("TarvoTestGain")), std::string::npos)
        << list.output;

    // Removal by the name given to --name, without the " (tarvo)" that the list shows after it.
    EXPECT_EQ(runProgram(TARVO_WRAP_PATH, {"--remove", "My Gain", "--dir", lv2Folder(dir)}).exit.exitCode, 0);
    EXPECT_FALSE(fs::exists(named.bundle));
    // Removal by the folder's name without .lv2. The plug-in's own name would not do here, as two
    // bundles share it.
    EXPECT_EQ(runProgram(TARVO_WRAP_PATH, {"--remove", "tarvo-tarvodpfgain-3", "--dir", lv2Folder(dir)}).exit.exitCode, 0);
    EXPECT_FALSE(fs::exists(lv2.bundle));
    // The bundle with the same plug-in name and the folder made by hand both have to outlive the
    // two removals.
    EXPECT_TRUE(fs::exists(first.bundle));
    EXPECT_TRUE(fs::exists(fs::path(lv2Folder(dir)) / "tarvo-tarvodpfgain.lv2")) << "a folder of someone else's";
}

}  // namespace
}  // namespace tarvo
