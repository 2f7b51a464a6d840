// tarvo_render end to end when things go wrong: a plug-in that hangs, a
// bridge that crashes or stops its heartbeat, Ctrl-C, inputs it cannot read.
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

// ---- hangs -------------------------------------------------------------------

std::string gainJob(const TempDir& dir)
{
    // Writes the job file anew on each call and returns its path, so a test can put the result
    // straight into the argument list as JOB.
    return dir.write("gain.json", testGainJobText());
}

// A plug-in stuck in its audio callback keeps the bridge's heartbeat going;
// no output while blocks are pending gives it away. The bridge is killed.
TEST_F(Render, APluginStuckInItsCallbackEndsTheRenderAsHung)
{
    // The noise is written once by the helper, which also returns the samples. They are marked and
    // written over the same file, so the render reads only the marked audio.
    juce::AudioBuffer<float> audio = writeNoiseWav(in("in.wav"), 2, 48000);
    // Frame 20000 of 48000 lies well inside the file, so blocks have already gone through when the
    // callback sticks.
    audio.setSample(0, 20000, 23456.0f);  // the test plug-in's hang marker
    writeWav(in("in.wav"), audio, 48000.0);
    // The short timeout keeps the test quick, and its value comes back in the expected message as
    // "for 2 s". Changing one means changing the other.
    const BridgeRun run = runProgram(renderPath(), {gainJob(dir), in("in.wav"), in("out.wav"), "--hang-timeout", "2"});
    // The single-file tests here expect exit code 3 whenever the bridge is what failed: hung,
    // crashed, frozen, not found or ended with an error of its own.
    EXPECT_EQ(run.exit.exitCode, 3) << testing::PrintToString(run.lines);
    // This has to be an ASSERT: calling back() on an empty vector is undefined, so the test must
    // stop here if nothing was printed.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(),
              "tarvo_render: the bridge returned no audio for 2 s while blocks were pending (a plug-in is stuck)");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));
    expectNothingLeftBehind(dir, run.pid);
}

// In a batch a hung file is tried once more in a fresh bridge, like a crash,
// then reported; every other file is rendered.
TEST_F(Render, BatchRetriesAHungFileOnceThenReportsIt)
{
    std::filesystem::create_directories(dir.path / "in");
    writeNoiseWav(in("in/a.wav"), 2, 9000);
    juce::AudioBuffer<float> stuck = writeNoiseWav(in("in/h.wav"), 2, 9000);
    // Only h.wav carries the marker, at frame 5000 of 9000 in the second channel. a.wav shares the
    // batch and must come out untouched by the hang.
    stuck.setSample(1, 5000, 23456.0f);
    writeWav(in("in/h.wav"), stuck, 48000.0);
    const BridgeRun run = runProgram(renderPath(), {gainJob(dir), in("in"), "--out-dir", in("out"), "--hang-timeout", "1",
                                                    "--report", in("report.json")});
    // A batch in which some file failed ends with 5, not with the 3 that the same hang gives for a
    // single file.
    EXPECT_EQ(run.exit.exitCode, 5) << testing::PrintToString(run.lines);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "out" / "a.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out" / "h.wav"));
    const juce::var report = juce::JSON::parse(juce::File(juce::String::fromUTF8(in("report.json").c_str())));
    // The checks in the loop run for failed entries only, so a report without failures would pass
    // them all. The count compared with 1 after the loop rules that out.
    int hung = 0;
    for (const juce::var& file : *report["files"].getArray()) {
        if (file["status"].toString() != "failed")
            continue;
        ++hung;
        EXPECT_TRUE(file["input"].toString().endsWith("h.wav"));
        // No --retries is given, so this also fixes the default: the first attempt plus one retry
        // makes 2.
        EXPECT_EQ(static_cast<int>(file["attempts"]), 2);
        EXPECT_TRUE(file["reason"].toString().contains("returned no audio for 1 s")) << file["reason"].toString();
    }
    EXPECT_EQ(hung, 1);
    expectNothingLeftBehind(dir, run.pid);
}

#ifndef _WIN32
// A folder the render may not read is skipped with one line, and the rest of
// the batch is rendered. (As root, the render runs without the capability
// that reads any folder.)
TEST_F(Render, ABatchSkipsAFolderItCannotReadWithOneLine)
{
    // The order matters: c.wav must be written while the folder is still open, and the permissions
    // are taken away last.
    std::filesystem::create_directories(dir.path / "in" / "locked");
    writeNoiseWav(in("in/a.wav"), 2, 4800);
    writeNoiseWav(in("in/locked/c.wav"), 2, 4800);
    std::filesystem::permissions(dir.path / "in" / "locked", std::filesystem::perms::none);
    // The list starts with the render's own path because setpriv expects the program to run among
    // its arguments. The branch for ordinary users drops that entry again.
    std::vector<std::string> arguments{renderPath(), passJob, in("in"), "--out-dir", in("out")};
    std::string program = renderPath();
    // Permission bits do not hold root back, so as root the folder would be read and nothing
    // skipped. Running through setpriv without capabilities makes the bits count.
    if (geteuid() == 0) {
        program = "/usr/bin/setpriv";
        // Inserted in front of the render's path, which gives: setpriv --bounding-set=-all
        // --inh-caps=-all tarvo_render pass.json in --out-dir out.
        arguments.insert(arguments.begin(), {"--bounding-set=-all", "--inh-caps=-all"});
    } else {
        arguments.erase(arguments.begin());
    }
    const BridgeRun run = runProgram(program, arguments);
    // Permissions are given back right after the run and before any check, so a failing check
    // cannot leave behind a folder that its owner cannot list or empty.
    std::filesystem::permissions(dir.path / "in" / "locked", std::filesystem::perms::owner_all);
    // A skipped folder does not count as a failed file: the batch still ends with 0.
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    // Comparing the whole list, not just searching it, also proves that the folder is mentioned
    // exactly once.
    EXPECT_EQ(linesStartingWith(run.lines, "tarvo_render: skipping "),
              (std::vector<std::string>{"tarvo_render: skipping " + in("in/locked") + ": Permission denied"}));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "out" / "a.wav"));
}
#endif

// One row of the table below. The name becomes the test's suffix, so it must be unique and consist
// of letters, digits and underscores.
struct RenderErrorCase {
    const char* name;
    std::vector<std::string> arguments;  // @DIR@, @PASS@, @IN@ replaced
    int exitCode;
    std::string linePattern;             // a regular expression for the last line
};

// Joins the fixture, which supplies the folder and the job files, with GetParam(), which supplies
// the row.
class RenderErrors : public Render, public testing::WithParamInterface<RenderErrorCase> {};

// One body serves every row: it lays out all input files, fills in the placeholders, runs the
// render and checks the exit code, the last line and the absence of leftovers. A new error usually
// needs only a new row.
TEST_P(RenderErrors, SayWhyInOneLineAndLeaveNothingBehind)
{
    writeNoiseWav(in("in.wav"), 2, 4800);
    writeNoiseWav(in("three.wav"), 3, 4800);
    dir.write("garbage.wav", "this is not audio at all");
    dir.write("empty.json", "");
    std::vector<std::string> arguments;
    // Taken by value because the placeholders are replaced in place, while the row itself is
    // const.
    for (std::string argument : GetParam().arguments) {
        // The first pair spells out its type so that the element type of the list can be deduced;
        // the bare braces after it could not supply it.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"@DIR@", dir.path.string()},
                                         {"@PASS@", passJob}, {"@IN@", in("in.wav")}, {"@BRIDGE@", bridgePath()},
                                         {"@MISSING@", missingPluginJob}, {"@NOTJSON@", notJsonJob}}) {
            // Replaces the first occurrence of each placeholder, which is enough for rows such as
            // "@DIR@/out.wav" that hold one. An argument using the same placeholder twice would
            // keep the second.
            if (const std::size_t at = argument.find(key); at != std::string::npos)
                argument.replace(at, key.size(), value);
        }
        arguments.push_back(argument);
    }
    const BridgeRun run = runProgram(renderPath(), arguments);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exitCode, GetParam().exitCode) << testing::PrintToString(run.lines);
    ASSERT_FALSE(run.lines.empty());
    // regex_search accepts a match anywhere in the line, so a pattern that must cover the whole
    // line needs its own ^ and $.
    EXPECT_TRUE(std::regex_search(run.lines.back(), std::regex(GetParam().linePattern))) << run.lines.back();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));
    expectNothingLeftBehind(dir, run.pid);
}

// The exit codes form groups: 1 for a command line that is refused, 2 for a file that cannot be
// read or written, 3 for the bridge, 4 for a chain that did not load. The rows with code 1 match
// the end of the usage text, so editing its last line affects them. Note the two job rows: a job
// file that does not exist is refused by the render itself with 2, while an empty one gets as far
// as the bridge, whose exit becomes 3.
INSTANTIATE_TEST_SUITE_P(Cases, RenderErrors, testing::Values(
    RenderErrorCase{"usage", {"@PASS@", "@IN@"}, 1, "^       tarvo_render JOB.json INPUT... --out-dir DIR"},
    RenderErrorCase{"bad_block", {"@PASS@", "@IN@", "@DIR@/out.wav", "--block", "300"}, 1, "--out-dir DIR"},
    RenderErrorCase{"retries_out_of_range", {"@PASS@", "@IN@", "--out-dir", "@DIR@/o", "--retries", "11"}, 1,
                    "\\[--retries N\\] \\[--scheduler ADDRESS\\]"},
    RenderErrorCase{"scheduler_without_out_dir", {"@PASS@", "@IN@", "@DIR@/out.wav", "--scheduler", "tcp://h:1"}, 1,
                    "--out-dir DIR"},
    RenderErrorCase{"missing_input", {"@PASS@", "@DIR@/nope.wav", "@DIR@/out.wav"}, 2,
                    "^tarvo_render: cannot read .*/nope.wav: no such file$"},
    RenderErrorCase{"unsupported_input", {"@PASS@", "@DIR@/garbage.wav", "@DIR@/out.wav"}, 2,
                    "^tarvo_render: cannot read .*/garbage.wav: not a WAV(, AIFF, FLAC or Ogg Vorbis| or AIFF) file$"},
    RenderErrorCase{"three_channels", {"@PASS@", "@DIR@/three.wav", "@DIR@/out.wav"}, 2,
                    "^tarvo_render: cannot read .*/three.wav: 3 channels \\(only mono and stereo are rendered\\)$"},
    RenderErrorCase{"unwritable_output", {"@PASS@", "@IN@", "@DIR@/no/such/folder/out.wav"}, 2,
                    "^tarvo_render: cannot write .*/no/such/folder/out.wav$"},
    RenderErrorCase{"unknown_output_format", {"@PASS@", "@IN@", "@DIR@/out.mp3"}, 2,
                    "^tarvo_render: cannot write .*/out.mp3: use .wav(, .aiff, .flac or .ogg| or .aiff)$"},
    RenderErrorCase{"missing_bridge", {"@PASS@", "@IN@", "@DIR@/out.wav", "--bridge", "/nonexistent/tarvo_bridge"}, 3,
                    "^tarvo_render: bridge not found: /nonexistent/tarvo_bridge$"},
    RenderErrorCase{"missing_job", {"@DIR@/nojob.json", "@IN@", "@DIR@/out.wav"}, 2,
                    "^tarvo_render: cannot read job file .*/nojob.json$"},
    RenderErrorCase{"bridge_exit_1", {"@DIR@/empty.json", "@IN@", "@DIR@/out.wav"}, 3,
                    "^tarvo_render: bridge exited with code 1: \\[TarvoLoop\\] cannot read job file$"},
    RenderErrorCase{"missing_plugin", {"@MISSING@", "@IN@", "@DIR@/out.wav", "--quiet"}, 4,
                    "^tarvo_render: the chain did not load as the job asks \\(--allow-missing renders anyway\\)$"},
    RenderErrorCase{"chain_not_json", {"@NOTJSON@", "@IN@", "@DIR@/out.wav"}, 4,
                    "^tarvo_render: the chain did not load as the job asks"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The real bridge behind a wrapper that hands it a block name that does not
// exist: it ends with 2 and its own reason.
TEST_F(Render, BridgeExitTwoShowsTheBridgesReason)
{
    writeNoiseWav(in("in.wav"), 2, 4800);
    // "$2" passes on the job path from the render's arguments, and only the block name is
    // replaced. exec turns the shell into the bridge, so the render sees the bridge's own exit
    // code and error line directly.
    const std::string wrapper = dir.write("wrong_block.sh",
        "#!/bin/sh\nexec '" + bridgePath() + "' --tarvo \"$2\" --shm tarvo_test_no_such_block\n");
    // A freshly written script has to be made executable before the render can start it as the
    // bridge.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    const BridgeRun run = runProgram(renderPath(), {passJob, in("in.wav"), in("out.wav"), "--bridge", wrapper});
    EXPECT_EQ(run.exit.exitCode, 3);
    ASSERT_FALSE(run.lines.empty());
    // Two codes are involved: the bridge ends with 2, which appears in the text, while the render
    // itself ends with 3.
    EXPECT_EQ(run.lines.back(), "tarvo_render: bridge exited with code 2: [TarvoLoop] cannot open SHM: "
                                "tarvo_test_no_such_block (engine phải tạo trước)");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));
    expectNothingLeftBehind(dir, run.pid);
}
#endif

TEST_F(Render, BridgeCrashShowsTheCrashLine)
{
    writeNoiseWav(in("in.wav"), 2, 4800);
    // The preset switches on the test plug-in's "Crash" parameter, so the crash comes from the job
    // and the audio needs no marker.
    const std::string preset = makePresetBase64(testGainBundle(), {{"Crash", 1.0f}});
    const std::string job = dir.write("crash.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                        R"(", "preset_b64": ")" + preset + R"("}]})");
    const BridgeRun run = runProgram(renderPath(), {job, in("in.wav"), in("out.wav")});
    EXPECT_EQ(run.exit.exitCode, 3);
    ASSERT_FALSE(run.lines.empty());
    // The way the process ended differs by platform, signal 11 on POSIX or an exception code on
    // Windows, but the bridge's own line gives 0xc0000005 on both. regex_match must cover the
    // whole line, so the address has to be exactly 16 upper-case hex digits.
    EXPECT_TRUE(std::regex_match(run.lines.back(), std::regex(
        R"(tarvo_render: bridge crashed \((signal 11|exception 0xc0000005)\): \[CRASH\] tarvo_bridge exception code=0xc0000005 addr=0x[0-9A-F]{16})")))
        << run.lines.back();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));
    expectNothingLeftBehind(dir, run.pid);
}

#ifndef _WIN32
// A bridge frozen by SIGSTOP stops its heartbeat: the render gives up, kills
// it and says so. The wrapper records the bridge's pid so the test can end it.
TEST_F(Render, BridgeThatStopsItsHeartbeatIsGivenUp)
{
    // Two minutes of audio, so the render still has work left when the wrapper stops the bridge
    // after one second.
    writeNoiseWav(in("long.wav"), 2, 48000 * 120, 48000.0);
    const std::string pidFile = (dir.path / "bridge.pid").string();
    // The bridge runs in the background so that the shell can note its pid, sleep and then stop
    // it. The final wait keeps the wrapper alive; if it ended, the render would see an exited
    // bridge instead of a silent one.
    const std::string wrapper = dir.write("freeze.sh",
        "#!/bin/sh\n'" + bridgePath() + "' \"$@\" &\nbridge=$!\necho $bridge > '" + pidFile +
        "'\nsleep 1\nkill -STOP $bridge\nwait $bridge\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // A real chain, so that the render still streams when the wrapper freezes the bridge.
    const BridgeRun run = runProgram(renderPath(), {maximJob, in("long.wav"), in("out.wav"), "--bridge", wrapper});

    std::ifstream pidStream(pidFile);
    int bridgePid = 0;
    pidStream >> bridgePid;
    // The pid stays 0 if the file could not be read, and kill(0, ...) would signal the test's own
    // process group. The kill comes before the ASSERT below, which could otherwise return early
    // and leave a stopped process behind.
    if (bridgePid > 0)
        kill(bridgePid, SIGKILL);

    EXPECT_EQ(run.exit.exitCode, 3);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "tarvo_render: the bridge stopped its heartbeat for 5 s");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));
    expectNothingLeftBehind(dir, run.pid);
}

TEST_F(Render, CtrlCStopsTheBridgeAndCleansUp)
{
    writeNoiseWav(in("long.wav"), 2, 48000 * 120, 48000.0);
    // The render is started through the bridge client's process helper, since the test needs its
    // pid while it is still running; runProgram hands back a finished run.
    client::BridgeProcess render;
    ASSERT_TRUE(client::startBridge(render, renderPath(), {maximJob, in("long.wav"), in("out.wav")}));
    // Interrupt once the render streams: its block exists and the bridge is ready.
    const std::string prefix = "tarvo_render_" + std::to_string(render.child.pid) + "_";
    auto streaming = [&] {
        for (const auto& entry : namedMappingEntries())
            if (isBlockOf(entry, render.child.pid, startOf(dir)))
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(streaming));
    // The block alone does not show that audio is moving, so the render gets another half second
    // before it is interrupted.
    sleepMilliseconds(500);
    kill(static_cast<pid_t>(render.child.pid), SIGINT);
    ASSERT_TRUE(client::waitBridge(render, 60000));

    EXPECT_TRUE(render.exit.exited);
    // 130 is the shell convention for an interrupt, 128 plus SIGINT's number 2. Here the render
    // returns it itself after cleaning up.
    EXPECT_EQ(render.exit.exitCode, 130);
    const std::vector<std::string> lines = client::bridgeErrorLines(render);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tarvo_render: interrupted");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "out.wav"));
    expectNothingLeftBehind(dir, render.child.pid);
    // The bridge was stopped and reaped, not orphaned.
    EXPECT_EQ(processesNaming(prefix), std::vector<std::string>{});
}

// Ctrl-C in a batch: every render stops, no partial output is left, every
// bridge is stopped and every block removed.
TEST_F(Render, CtrlCStopsABatchCleanly)
{
    // Three files with --jobs 2 leave one still waiting when the signal arrives, so the interrupt
    // must also keep queued work from starting.
    for (const char* name : {"l1.wav", "l2.wav", "l3.wav"})
        writeNoiseWav(in(name), 2, 48000 * 60, 48000.0);
    client::BridgeProcess render;
    ASSERT_TRUE(client::startBridge(render, renderPath(), {maximJob, in("l1.wav"), in("l2.wav"), in("l3.wav"),
                                                           "--out-dir", in("out"), "--jobs", "2"}));
    auto streaming = [&] {
        int blocks = 0;
        for (const auto& entry : namedMappingEntries())
            blocks += isBlockOf(entry, render.child.pid, startOf(dir)) ? 1 : 0;
        // Each running render has a block of its own, so two blocks mean that both jobs are under
        // way.
        return blocks == 2;
    };
    ASSERT_TRUE(waitFor(streaming));
    sleepMilliseconds(500);
    kill(static_cast<pid_t>(render.child.pid), SIGINT);
    ASSERT_TRUE(client::waitBridge(render, 60000));

    // The interrupt takes precedence over the batch's own result: 130, not the 5 used for failed
    // files.
    EXPECT_EQ(render.exit.exitCode, 130);
    const std::vector<std::string> lines = client::bridgeErrorLines(render);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tarvo_render: interrupted");
    // The output folder may not exist. With an error code the iterator then simply starts at its
    // end, where the other overload would throw.
    std::error_code ignored;
    // expectNothingLeftBehind looks for partial files in the top folder only, so the batch's
    // output folder is walked here.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path / "out", ignored))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    expectNothingLeftBehind(dir, render.child.pid);
}

#endif  // _WIN32

}  // namespace
}  // namespace tarvo
