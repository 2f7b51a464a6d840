// What a Windows bridge under Wine is handed: Z: paths for the job file and
// the chain's Linux plug-in paths, and every other byte of the job as the
// engine wrote it.
#include "client/detail/session.h"
#include "client/wine_bridge.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "environment_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvo {
namespace {

// The name becomes part of the test's name, where googletest takes only letters, digits and
// underscores and wants each one unique.
struct PathCase {
    const char* name;
    const char* path;
    const char* windows;
};

class WindowsPathOf : public testing::TestWithParam<PathCase> {};

TEST_P(WindowsPathOf, GivesTheZDrivePathOfALinuxPathAndLeavesAWindowsPath)
{
    EXPECT_EQ(client::windowsPathOf(GetParam().path), GetParam().windows);
}

// A path that starts with a slash gets Z: in front and backslashes throughout, after . and .. are
// folded. One with a drive letter or a leading double backslash counts as a Windows path already
// and comes back unchanged, forward slashes included. The empty path stays empty and does not turn
// into the current folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsPathOf,
    testing::Values(PathCase{"absolute", "/usr/lib/vst3/A.vst3", "Z:\\usr\\lib\\vst3\\A.vst3"},
                    PathCase{"dots_folded", "/usr/lib/../lib/./vst3/A.vst3", "Z:\\usr\\lib\\vst3\\A.vst3"},
                    PathCase{"spaces_and_utf8", "/home/ä b/P.vst3", "Z:\\home\\ä b\\P.vst3"},
                    PathCase{"drive_letter", "C:\\Program Files\\Common Files\\VST3\\W.vst3",
                             "C:\\Program Files\\Common Files\\VST3\\W.vst3"},
                    PathCase{"drive_forward_slashes", "d:/plugins/W.vst3", "d:/plugins/W.vst3"},
                    PathCase{"unc", "\\\\server\\share\\W.vst3", "\\\\server\\share\\W.vst3"},
                    PathCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// googletest files this under WindowsPathOf and the table above under Paths/WindowsPathOf, so a
// plain test can share the name with the fixture class.
TEST(WindowsPathOf, MakesARelativePathAbsoluteFirst)
{
    // The middle of the result is the folder the test happens to run in, so only the drive at the
    // start and the relative part are compared.
    const std::string windows = client::windowsPathOf("plugins/A.vst3");
    EXPECT_EQ(windows.rfind("Z:\\", 0), 0u) << windows;
    EXPECT_NE(windows.find("\\plugins\\A.vst3"), std::string::npos) << windows;
}

// Both texts are JSON, so a Windows path inside them has every backslash doubled: Z:\p\A.vst3 is
// written Z:\\p\\A.vst3.
struct JobCase {
    const char* name;
    std::string job;
    std::string expected;
};

class JobTextForWine : public testing::TestWithParam<JobCase> {};

TEST_P(JobTextForWine, ChangesOnlyTheLinuxPluginPaths)
{
    // Compares the text itself and not a parsed form, so a change of spacing, number format or
    // member order fails too.
    EXPECT_EQ(client::jobTextForWine(GetParam().job), GetParam().expected);
}

// The first case holds what a parser and writer would lose: double spaces, a tab before a value,
// 4.8e4, and 1e400, which is too large for a double. An entry without a type still has its path
// changed; one of type lv2 does not. Text without a readable chain comes back as it was.
INSTANTIATE_TEST_SUITE_P(
    Jobs, JobTextForWine,
    testing::Values(
        JobCase{"two_slots_everything_else_byte_for_byte",
                "{\"sample_rate\":  4.8e4 , \"fx_chain\": [ {\"type\": \"vst3\", \"path\" :\t\"/p/A.vst3\", \"bypass\": true},\n"
                "{\"path\": \"C:\\\\W\\\\B.vst3\", \"parameters\": {\"Gain\": 1e400}} ], \"block_size\": 128}",
                "{\"sample_rate\":  4.8e4 , \"fx_chain\": [ {\"type\": \"vst3\", \"path\" :\t\"Z:\\\\p\\\\A.vst3\", \"bypass\": true},\n"
                "{\"path\": \"C:\\\\W\\\\B.vst3\", \"parameters\": {\"Gain\": 1e400}} ], \"block_size\": 128}"},
        // The escaped path is read as the bridge reads it, and written back escaped.
        JobCase{"escapes", R"({"fx_chain": [{"path": "\/p\/q\"uote\u00e4.vst3"}]})",
                R"({"fx_chain": [{"path": "Z:\\p\\q\"uoteä.vst3"}]})"},
        // Only the first path of an entry counts for the bridge; that one changes.
        JobCase{"duplicate_member", R"({"fx_chain": [{"path": "/a/A.vst3", "path": "/b/B.vst3"}]})",
                R"({"fx_chain": [{"path": "Z:\\a\\A.vst3", "path": "/b/B.vst3"}]})"},
        JobCase{"path_in_parameters_untouched", R"({"fx_chain": [{"parameters": {"path": "/x"}, "path": "/a.vst3"}]})",
                R"({"fx_chain": [{"parameters": {"path": "/x"}, "path": "Z:\\a.vst3"}]})"},
        // A chain that is not JSON is refused by the bridge as it stands.
        JobCase{"not_json", R"({"fx_chain": [{"path": "/a.vst3",}]})", R"({"fx_chain": [{"path": "/a.vst3",}]})"},
        JobCase{"no_chain", R"({"sample_rate": 48000})", R"({"sample_rate": 48000})"},
        // An LV2 entry's path is a URI or a bundle only a Linux bridge hosts: as it stands.
        JobCase{"lv2_entries_untouched",
                R"({"fx_chain": [{"type": "lv2", "path": "urn:zamaudio:ZaMaximX2"}, {"type": "lv2", "path": "/usr/lib/lv2/mda.lv2"}, {"path": "/a.vst3"}]})",
                R"({"fx_chain": [{"type": "lv2", "path": "urn:zamaudio:ZaMaximX2"}, {"type": "lv2", "path": "/usr/lib/lv2/mda.lv2"}, {"path": "Z:\\a.vst3"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobTextForWine, TheBridgeReadsTheSameChainAndNumbersFromTheCopy)
{
    // Uses a fractional sample rate and a block size of 64, so that values taken from defaults
    // instead of the job would be easier to notice.
    const std::string job = R"({"sample_rate": 44100.5, "fx_chain": [{"type": "vst3", "path": "/p/A.vst3",
        "preset_b64": "AAAA", "automation": {"Gain": [[0, 0.5], [1.5, 2]]}}], "block_size": 64})";
    const std::string copy = client::jobTextForWine(job);
    // Both texts go through the same loader, and the numbers are compared with each other rather
    // than with literals, so this holds whatever rounding the loader does.
    const JobSettings original = loadJobSettings(job), changed = loadJobSettings(copy);
    EXPECT_EQ(changed.jobSampleRate, original.jobSampleRate);
    EXPECT_EQ(changed.jobBlockSize, original.jobBlockSize);
    const std::vector<ChainSlot> slots = parseChainSlots(changed.chainText);
    // Stops the test here if the chain was not read, since the lines below index into it.
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].path, "Z:\\p\\A.vst3");
    EXPECT_EQ(slots[0].presetText, "AAAA");
    ASSERT_EQ(slots[0].automation.size(), 1u);
    EXPECT_EQ(slots[0].automation[0].points.size(), 2u);
}

TEST(LauncherArguments, NameTheBlockFileTranslateThePathsAndLeaveTheParentToTheLauncher)
{
    // The launcher is started from Linux, so its own path keeps its slashes, while the program it
    // starts gets a Z: path. The name after --shm yields the extra --block-file, /dev/shm/tarvo_1
    // as a Windows path, and is itself passed on unchanged. --parent and its 42 are dropped.
    const std::vector<std::string> arguments =
        client::launcherArguments("/opt/w/tarvo_bridge.exe", {"--tarvo", "/tmp/j.json", "--shm", "tarvo_1", "--parent", "42"});
    const std::vector<std::string> expected{"/opt/w/tarvo_wine_launcher.exe", "--block-file", "Z:\\dev\\shm\\tarvo_1",
                                            "Z:\\opt\\w\\tarvo_bridge.exe", "--tarvo", "Z:\\tmp\\j.json", "--shm", "tarvo_1"};
    EXPECT_EQ(arguments, expected);
    // Without --shm there is no block to name, so --block-file is left out. The path after --probe
    // is translated as the job path was.
    EXPECT_EQ(client::launcherArguments("/opt/w/tarvo_scan.exe", {"--probe", "/p/W.vst3"}),
              (std::vector<std::string>{"/opt/w/tarvo_wine_launcher.exe", "Z:\\opt\\w\\tarvo_scan.exe", "--probe",
                                        "Z:\\p\\W.vst3"}));
}

// The relaying launcher is taken where it sits beside the Windows program,
// unless the environment says no; the PE launcher otherwise.
TEST(LauncherBeside, IsTheRelayWhereItIsBuiltAndNotTurnedOff)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tarvo-launcher-beside-test";
    // The folder's name is fixed, so a relay left by a run that broke off would spoil the first
    // check below.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string program = (folder / "tarvo_bridge.exe").string();
    const std::string relay = (folder / "tarvo_wine_relay.exe.so").string();
    const std::string launcher = (folder / "tarvo_wine_launcher.exe").string();
    const testing_support::EnvironmentSetting relayOn("TARVO_WINE_RELAY", nullptr);
    // The folder is still empty: the launcher's path is given without a look at whether that file
    // exists.
    EXPECT_EQ(client::launcherBeside(program), launcher) << "no relay built";
    // An empty file is enough, because its presence decides and not its content. The temporary
    // stream closes at the end of the statement, so the file is there for the next check.
    std::ofstream(relay) << "";
    EXPECT_EQ(client::launcherBeside(program), relay);
    EXPECT_TRUE(client::launcherRelays(client::launcherBeside(program)));
    {
        const testing_support::EnvironmentSetting relayOff("TARVO_WINE_RELAY", "0");
        // The relay file is still in place, so only the setting can have changed the choice.
        EXPECT_EQ(client::launcherBeside(program), launcher);
        EXPECT_FALSE(client::launcherRelays(client::launcherBeside(program)));
    }
    std::filesystem::remove_all(folder);
}

TEST(LauncherException, IsReadFromTheLaunchersLineOnly)
{
    EXPECT_EQ(client::launcherException({"[CRASH] tarvo_bridge exception code=0xc0000005 addr=0x1",
                                         "[TarvoWine] Z:\\w\\tarvo_bridge.exe ended with exception 0xc0000005"}),
              0xc0000005u);
    // The wording is the same but the tag is not the launcher's, so the line does not count. The
    // result 0 stands for no exception found, as it does for no lines at all.
    EXPECT_EQ(client::launcherException({"[TarvoLoop] ended with exception 0xc0000005"}), 0u);
    EXPECT_EQ(client::launcherException({}), 0u);
}

// A Windows bridge cannot open the chain's Linux paths: when its copy of
// the job (with Z: paths) cannot be written, the start is refused with the
// reason, before any Wine program runs.
TEST(WineJobCopy, ThatCannotBeWrittenRefusesTheStart)
{
    // Built before TMPDIR is changed, because temp_directory_path reads that variable and throws
    // when the folder does not exist.
    const std::string job = (std::filesystem::temp_directory_path() / "tarvo-wine-copy-test.json").string();
    std::ofstream(job) << R"({"fx_chain": [{"type": "vst3", "path": "/p/A.vst3"}]})";
    const char* before = std::getenv("TMPDIR");
    // Copied at once, since setenv may invalidate the text getenv returned. Afterwards the pointer
    // only tells whether the variable was set, so that an unset one is unset again and not left
    // empty.
    const std::string kept = before != nullptr ? before : "";
    setenv("TMPDIR", "/nonexistent/tarvo-no-such-folder", 1);
    client::Session session;
    client::SessionOptions options;
    // This program does not exist either. The error must still name the temporary folder, which
    // shows that the copy is tried before the bridge is started.
    options.bridgePath = "/nonexistent/tarvo_bridge.exe";
    options.jobPath = job;
    const client::SessionOpened opened = client::openSession(session, options);
    // Put back before the checks, so that later tests in this process find the temporary folder
    // again.
    if (before != nullptr)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
    std::filesystem::remove(job);
    EXPECT_EQ(opened.end, client::RenderEnd::bridgeFailed);
    // Compares only the start of the message, so more detail may follow the reason.
    EXPECT_EQ(opened.error.rfind("cannot start the bridge /nonexistent/tarvo_bridge.exe: no temporary folder for a copy of the job", 0),
              0u) << opened.error;
    EXPECT_FALSE(client::bridgeRunning(session.bridge));
    EXPECT_EQ(session.bridge.child.pid, 0u) << "nothing was started";
}

}  // namespace
}  // namespace tarvo
