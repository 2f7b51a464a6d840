// tarvo_edit end to end under a virtual X server (Debian's Xvfb, started by
// each test on a display number it picks itself), driven with synthetic
// input (xdotool) and looked at with xwd: the real editor program, the real
// VST3 plug-ins, the real bridge for the renders of what was saved.
#include "editor_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>

namespace tarvo {
namespace {

using namespace testing_support;

// The editor's own window: it shows, a click on its slider moves the gain,
// "Save and close" writes only the entry's preset_b64 (and drops the
// parameters the state now holds), and the saved job renders at the new gain.
TEST_F(Editor, AClickInThePluginsOwnWindowIsSavedAndTheSavedJobRendersIt)
{
    const std::string job = writeJob(testGainEntry(", \"parameters\": {\"Gain\": 1}"));
    const std::string before = fileText(job);
    client::BridgeProcess edit;
    startEdit(edit, {job});
    const std::string window = findWindow("TarvoTestGain - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));

    // The screen where the window stands holds the editor's own colour
    // (its slider's background) and the bar's buttons.
    const Area area = geometryOf(window);
    ASSERT_EQ(area.width, 400);
    const long painted = 400 * 120 - 400 * 40;  // the editor but its slider's row
    EXPECT_GE(editorColourIn(area, [&](long count) { return count >= painted; }), painted)
        << "the editor is not on the screen";
    EXPECT_GT(coloursIn(area), 10u);

    click(window, 300, 60);   // three quarters along the slider: a gain near 3 (0..4)
    clickSave(edit, window);
    const BridgeRun run = finish(edit);
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);

    const std::string after = fileText(job);
    const std::vector<ChainSlot> slots = parseChainSlots(extractChainText(after));
    ASSERT_EQ(slots.size(), 1u);
    ASSERT_FALSE(slots[0].presetText.empty());
    EXPECT_TRUE(slots[0].parameters.empty());
    // Every other byte as the user wrote it.
    EXPECT_EQ(after, jobTextWithSlotStates(before, {{0, slots[0].presetText}}));

    juce::AudioBuffer<float> input = writeNoiseWav(path("noise.wav"), 2, frames, 48000.0, 0.1f);
    const double gain = uniformGain(input, render(job, input));
    EXPECT_GT(gain, 2.5);
    EXPECT_LT(gain, 3.5);
}

// A job that is a symbolic link to a file of mode 0640, and a plug-in that
// prints on standard output as its state is taken: the link stays a link,
// the file it points to gets the state and keeps its mode, and the state is
// whole (the plug-in's words never reach the lines tarvo_edit reads).
TEST_F(Editor, ALinkedJobKeepsItsLinkAndModeAndAChattyPluginsStateIsWhole)
{
    const std::string real = dir.write("real/job.json", "{\n  \"fx_chain\": [\n" + testGainEntry() + "\n  ]\n}\n");
    std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                                           | std::filesystem::perms::group_read);
    const std::string job = path("job.json");
    std::filesystem::create_symlink("real/job.json", job);
    EnvironmentSetting chatter("TARVO_TEST_GAIN_CHATTER", "1");
    client::BridgeProcess edit;
    startEdit(edit, {job});
    const std::string window = findWindow("TarvoTestGain - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));
    click(window, 300, 60);
    clickSave(edit, window);
    const BridgeRun run = finish(edit);
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_TRUE(std::filesystem::is_symlink(job));
    EXPECT_EQ(std::filesystem::read_symlink(job), std::filesystem::path("real/job.json"));
    EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
    EXPECT_FALSE(parseChainSlots(extractChainText(fileText(real)))[0].presetText.empty());
    juce::AudioBuffer<float> input = writeNoiseWav(path("noise.wav"), 2, frames, 48000.0, 0.1f);
    const double gain = uniformGain(input, render(job, input));
    EXPECT_GT(gain, 2.5);
    EXPECT_LT(gain, 3.5);
}

// The generic editor's slider moved, then saved, for the DPF gain as VST3
// and as LV2: JUCE's LV2 hosting hands a value to the plug-in only with
// its next block, so the state must come after one.
class EditorGenericMove : public Editor, public testing::WithParamInterface<const char*> {};

TEST_P(EditorGenericMove, IsSavedAndRendered)
{
    const std::string kind = GetParam();
    const std::string bundle = kind == "vst3" ? vst3("TarvoDpfGain") : std::string(TARVO_TEST_LV2_DIR) + "/TarvoDpfGain.lv2";
    const std::string job = writeJob("    {\"type\": \"" + kind + "\", \"path\": \"" + bundle
                                     + "\", \"parameters\": {\"Gain\": 0.25}}");
    client::BridgeProcess edit;
    startEdit(edit, {job});
    const std::string window = findWindow("TarvoDpfGain - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));
    const Area area = geometryOf(window);
    click(window, area.width / 2, 20);  // the middle of the slider's row: away from 0.25 of 0..2
    clickSave(edit, window);
    const BridgeRun run = finish(edit);
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    juce::AudioBuffer<float> input = writeNoiseWav(path("noise.wav"), 2, frames, 48000.0, 0.1f);
    const double gain = uniformGain(input, render(job, input));
    EXPECT_GT(std::abs(gain - 0.25), 0.1) << gain;
}

INSTANTIATE_TEST_SUITE_P(Formats, EditorGenericMove, testing::Values("vst3", "lv2"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Leaving without saving, by a key or a button, after the value was moved:
// the job keeps every byte and is not even rewritten.
struct CancelCase {
    const char* name;
    std::string plugin;
    bool byKey;
};

class EditorCancel : public Editor, public testing::WithParamInterface<CancelCase> {};

TEST_P(EditorCancel, LeavesTheJobByteForByte)
{
    const CancelCase& c = GetParam();
    const std::string job = writeJob("    {\"type\": \"vst3\", \"path\": \"" + vst3(c.plugin) + "\", \"parameters\": {\"Gain\": 1}}");
    const std::string before = fileText(job);
    const Identity identity = identityOf(job);
    client::BridgeProcess edit;
    startEdit(edit, {job, "--slot", "0"});
    const std::string window = findWindow(c.plugin + " - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));
    const Area area = geometryOf(window);
    // On the slider of either editor: the test gain's spans the width, the
    // generic one's stands between the name and the value's box.
    click(window, area.width / 2, c.plugin == "TarvoTestGain" ? 60 : 20);
    if (c.byKey)
        cancelByKey(edit, window);
    else
        clickCancel(edit, window);
    const BridgeRun run = finish(edit);
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_FALSE(linesStartingWith(run.lines, "tarvo_edit: slot 0 cancelled").empty()) << testing::PrintToString(run.lines);
    EXPECT_EQ(fileText(job), before);
    EXPECT_TRUE(identityOf(job) == identity) << "the job was written again";
}

INSTANTIATE_TEST_SUITE_P(Ways, EditorCancel,
                         testing::Values(CancelCase{"escape_in_the_generic_editor", "TarvoDpfGain", true},
                                         CancelCase{"cancel_button_under_the_plugins_editor", "TarvoTestGain", false}),
                         [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// A window saved without a move holds the job's settings: the saved job,
// preset only, renders bit for bit what the job with its parameters
// renders. A third-party VST3 in its own window, and the LV2 build of the
// same plug-in in the generic one.
struct SavedCase {
    const char* name;
    std::string entry;
    const char* title;
    // zam's own window draws with OpenGL, and what Mesa's driver keeps after
    // it is unloaded cannot be named, so a leak checker (the sanitizer
    // build) is told to leave that editor process alone.
    bool openGlWindow;
};

class EditorSaved : public Editor, public testing::WithParamInterface<SavedCase> {};

TEST_P(EditorSaved, WithoutAMoveRendersAsTheJobDid)
{
    const SavedCase& c = GetParam();
    const std::string job = writeJob("    " + c.entry);
    juce::AudioBuffer<float> input = writeNoiseWav(path("noise.wav"), 2, frames, 48000.0, 0.5f);
    const juce::AudioBuffer<float> before = render(job, input);
    client::BridgeProcess edit;
    {
        // Only the editor process inherits this.
        const char* asanOptions = std::getenv("ASAN_OPTIONS");
        const std::string withoutLeakCheck = std::string(asanOptions != nullptr ? asanOptions : "") + ":detect_leaks=0";
        EnvironmentSetting leakCheck("ASAN_OPTIONS", c.openGlWindow ? withoutLeakCheck.c_str() : asanOptions);
        startEdit(edit, {job});
    }
    const std::string window = findWindow(std::string(c.title) + " - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));
    geometryOf(window);  // sized to its editor
    clickSave(edit, window);
    const BridgeRun run = finish(edit);
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const std::vector<ChainSlot> slots = parseChainSlots(extractChainText(fileText(job)));
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_FALSE(slots[0].presetText.empty());
    EXPECT_TRUE(slots[0].parameters.empty());
    const juce::AudioBuffer<float> after = render(job, input);
    ASSERT_EQ(after.getNumSamples(), before.getNumSamples());
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < after.getNumSamples(); ++i)
            ASSERT_EQ(after.getSample(channel, i), before.getSample(channel, i)) << "channel " << channel << " frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, EditorSaved,
    testing::Values(SavedCase{"zam_vst3_in_its_own_window",
                              R"({"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3", "parameters": {"Threshold": -30, "Ratio": 10}})",
                              "ZamCompX2", true},
                    SavedCase{"zam_lv2_in_the_generic_window",
                              R"({"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "parameters": {"Threshold": -30, "Ratio": 10}})",
                              "ZamCompX2", false}),
    [](const testing::TestParamInfo<SavedCase>& info) { return info.param.name; });

// Someone else wrote the job while the window was open: theirs stays, and
// the state saved in the window comes out on standard output instead.
TEST_F(Editor, AJobChangedMeanwhileIsNotOverwrittenAndTheStateIsPrinted)
{
    const std::string job = writeJob(testGainEntry());
    client::BridgeProcess edit;
    startEdit(edit, {job});
    const std::string window = findWindow("TarvoTestGain - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));
    const std::string theirs = writeJob(testGainEntry(", \"bypass\": true"));
    clickSave(edit, window);
    const BridgeRun run = finish(edit);
    EXPECT_EQ(run.exit.exitCode, 2);
    EXPECT_FALSE(linesStartingWith(run.lines, "tarvo_edit: " + job + " changed while the editors were open, so it was not "
                                                                      "overwritten")
                     .empty())
        << testing::PrintToString(run.lines);
    EXPECT_EQ(fileText(job), fileText(theirs));
    EXPECT_NE(fileText(job).find("\"bypass\": true"), std::string::npos);
    EXPECT_EQ(run.output.rfind("slot 0 preset_b64: ", 0), 0u) << run.output;
    EXPECT_GT(run.output.size(), std::string("slot 0 preset_b64: \n").size());
}

// A plug-in without an editor of its own gets the generic one, a slider per
// parameter, and its window shows too.
TEST_F(Editor, APluginWithoutAnEditorGetsTheGenericOne)
{
    const std::string job = writeJob("    {\"type\": \"vst3\", \"path\": \"" + vst3("TarvoDpfGain") + "\"},\n" + testGainEntry());
    client::BridgeProcess edit;
    startEdit(edit, {job});
    const std::string generic = findWindow("TarvoDpfGain - job.json (slot 0)");
    const std::string own = findWindow("TarvoTestGain - job.json (slot 1)");
    ASSERT_FALSE(generic.empty());
    ASSERT_FALSE(own.empty());
    const Area area = geometryOf(generic);
    xdotool({"windowraise", generic});
    EXPECT_EQ(editorColourIn(area, [](long count) { return count == 0; }), 0) << "not the generic editor";
    EXPECT_GT(coloursIn(area), 10u) << "the generic editor is blank";
    cancelByKey(edit, generic);
    clickCancel(edit, own);
    EXPECT_EQ(finish(edit).exit.exitCode, 0);
}

// A plug-in whose editor crashes or hangs as it opens: the child goes, the
// job stays, and the line says how the editor ended.
struct FaultCase {
    const char* name;
    const char* fault;
    std::vector<std::string> options;
    const char* said;
};

class EditorFault : public Editor, public testing::WithParamInterface<FaultCase> {};

TEST_P(EditorFault, LeavesTheJobAndSaysHowTheEditorEnded)
{
    const FaultCase& c = GetParam();
    EnvironmentSetting fault("TARVO_TEST_GAIN_EDITOR", c.fault);
    const std::string job = writeJob(testGainEntry(", \"parameters\": {\"Gain\": 2}"));
    const std::string before = fileText(job);
    std::vector<std::string> arguments = {job};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const BridgeRun run = runProgram(TARVO_EDIT_PATH, arguments, 120000);
    EXPECT_EQ(run.exit.exitCode, 4) << testing::PrintToString(run.lines);
    const std::vector<std::string> said = linesStartingWith(run.lines, std::string("tarvo_edit: ") + c.said);
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(run.lines);
    EXPECT_NE(said[0].find(job + " is unchanged"), std::string::npos) << said[0];
    EXPECT_EQ(fileText(job), before);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EditorFault,
    testing::Values(FaultCase{"crash", "crash", {}, "editor crashed (signal 11): [CRASH]"},
                    FaultCase{"hang", "hang", {"--timeout", "3"}, "the editor did not answer for 3 s"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(Editor, WithoutADisplayItSaysSo)
{
    const std::string job = writeJob(testGainEntry());
    for (const auto& [display, said] : std::vector<std::pair<const char*, std::string>>{
             {nullptr, "tarvo_edit: no display: DISPLAY is not set"},
             {":4999", "[TarvoEdit] cannot open the display \":4999\": the editors need an X11 display"}}) {
        EnvironmentSetting noDisplay("DISPLAY", display);
        const BridgeRun run = runProgram(TARVO_EDIT_PATH, {job}, 60000);
        EXPECT_EQ(run.exit.exitCode, 3);
        EXPECT_FALSE(linesStartingWith(run.lines, said).empty()) << testing::PrintToString(run.lines);
    }
}

TEST_F(Editor, ASlotWithoutAPluginIsRefused)
{
    const std::string job = writeJob(testGainEntry() + ",\n    {\"type\": \"VST3\", \"path\": \"/nothing\"}");
    const BridgeRun run = runProgram(TARVO_EDIT_PATH, {job, "--slot", "1"}, 60000);
    EXPECT_EQ(run.exit.exitCode, 2);
    EXPECT_FALSE(linesStartingWith(run.lines, "tarvo_edit: slot 1 of " + job + " has no plug-in").empty())
        << testing::PrintToString(run.lines);
}

// --listen: the file loops through the very plug-in the window shows, to
// the ports named; what reaches them is the input at the job's gain.
struct Recorder {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {};
    std::vector<float> taken[2];
    std::atomic<std::size_t> length{0};

    static int process(jack_nframes_t count, void* context)
    {
        auto& self = *static_cast<Recorder*>(context);
        const std::size_t at = self.length.load(std::memory_order_relaxed);
        const std::size_t room = std::min<std::size_t>(count, self.taken[0].size() - at);
        for (int c = 0; c < 2; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self.ports[c], count));
            std::copy(in, in + room, self.taken[c].begin() + static_cast<std::ptrdiff_t>(at));
        }
        self.length.store(at + room, std::memory_order_release);
        return 0;
    }
};

double rms(const float* samples, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

TEST_F(Editor, ListeningPlaysTheFileThroughTheEditedChain)
{
    JackServer server;
    Recorder recorder;
    waitFor([&] {
        recorder.client = jack_client_open("recorder", JackNoStartServer, nullptr);
        return recorder.client != nullptr;
    }, 30000);
    ASSERT_NE(recorder.client, nullptr) << "jackd did not start";
    for (int c = 0; c < 2; ++c) {
        recorder.ports[c] = jack_port_register(recorder.client, c == 0 ? "in_l" : "in_r", JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsInput, 0);
        recorder.taken[c].assign(48000 * 4, 0.0f);
    }
    jack_set_process_callback(recorder.client, Recorder::process, &recorder);
    ASSERT_EQ(jack_activate(recorder.client), 0);

    writeNoiseWav(path("loop.wav"), 2, frames / 4, 48000.0, 0.1f);  // a quarter second, looped
    const std::string job = writeJob(testGainEntry(", \"parameters\": {\"Gain\": 2}"));
    client::BridgeProcess edit;
    startEdit(edit, {job, "--listen", path("loop.wav"), "--out", "recorder:in_l,recorder:in_r"});
    const std::string window = findWindow("TarvoTestGain - job.json (slot 0)");
    ASSERT_FALSE(window.empty()) << testing::PrintToString(client::bridgeErrorLines(edit));
    // Two seconds of what reaches the recorder once audio flows.
    waitFor([&] { return recorder.length.load() > 0 && rms(recorder.taken[0].data(), recorder.length.load()) > 0.0; }, 60000);
    const std::size_t from = recorder.length.load();
    waitFor([&] { return recorder.length.load() >= from + 96000 || recorder.length.load() == recorder.taken[0].size(); }, 60000);
    const std::size_t to = recorder.length.load();
    jack_deactivate(recorder.client);
    clickCancel(edit, window);
    const BridgeRun run = finish(edit);
    jack_client_close(recorder.client);
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_FALSE(linesStartingWith(run.lines, "[TarvoEdit] listening: " + path("loop.wav")
                                                  + " through the chain to recorder:in_l, recorder:in_r at 48000 Hz")
                     .empty())
        << testing::PrintToString(run.lines);
    ASSERT_GT(to, from + 48000);
    // The noise is 0.1 full scale on the left and half that on the right;
    // the job's gain of 2 doubles both.
    const juce::AudioBuffer<float> input = readWav(path("loop.wav"));
    for (int c = 0; c < 2; ++c) {
        const double inputLevel = rms(input.getReadPointer(c), static_cast<std::size_t>(input.getNumSamples()));
        const double heard = rms(recorder.taken[c].data() + from, to - from);
        EXPECT_NEAR(heard / inputLevel, 2.0, 0.1) << "channel " << c;
    }
}

TEST_F(Editor, ListeningWithoutAnAudioServerOpensTheEditorsWithoutSound)
{
    EnvironmentSetting server("JACK_DEFAULT_SERVER", "tarvo_no_such_server");
    writeNoiseWav(path("loop.wav"), 2, frames / 4);
    const std::string job = writeJob(testGainEntry());
    client::BridgeProcess edit;
    startEdit(edit, {job, "--listen", path("loop.wav")});
    const std::string window = findWindow("TarvoTestGain - job.json (slot 0)");
    ASSERT_FALSE(window.empty());
    clickCancel(edit, window);
    const BridgeRun run = finish(edit);
    EXPECT_EQ(run.exit.exitCode, 0);
    EXPECT_FALSE(linesStartingWith(run.lines, "[TarvoEdit] --listen: no JACK server is running: the editors open without sound")
                     .empty())
        << testing::PrintToString(run.lines);
}

}  // namespace
}  // namespace tarvo
