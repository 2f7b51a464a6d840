// A plug-in that starts a helper process (which leaves the bridge's process
// group and keeps the bridge's standard output and error open) must keep no
// engine-side program waiting for that helper: once the bridge or probe has
// ended, its output is read to the end of what it wrote and that is all.
#include "bridge_support.h"
#include "wav_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string helperBundle(const std::string& name)
{
    return std::string(TARVO_HELPER_VST3_DIR) + "/" + name + ".vst3";
}

// The helpers the modules started during one case: every one is ended when
// the case ends, whatever it asserted.
struct Helpers {
    TempDir dir;
    std::string pidFile = (dir.path / "helpers.txt").string();
    Helpers() { setenv("TARVO_FAULTY_HELPER_PIDS", pidFile.c_str(), 1); }
    ~Helpers()
    {
        for (const int pid : pids())
            kill(pid, SIGKILL);
        unsetenv("TARVO_FAULTY_HELPER_PIDS");
    }
    std::set<int> pids() const
    {
        std::set<int> found;
        std::ifstream file(pidFile);
        for (int pid = 0; file >> pid;)
            found.insert(pid);
        return found;
    }
};

// Running, and not a zombie that nobody reaped (a container's first
// process may never reap what is handed to it).
bool running(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct HelperCase {
    const char* name;
    const char* bundle;
    bool render;  // tarvo_render through a chain of it; else tarvo_scan of it
    int exitCode;
    const char* said;  // in the scan's table, or in tarvo_render's lines
};

class PluginHelper : public testing::TestWithParam<HelperCase> {};

TEST_P(PluginHelper, KeepsNoEngineProgramWaiting)
{
    const HelperCase& param = GetParam();
    Helpers helpers;
    BridgeRun run;
    if (param.render) {
        const std::string job = helpers.dir.write(
            "job.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + helperBundle(param.bundle) + R"("}]})");
        juce::AudioBuffer<float> audio(2, 4800);
        audio.clear();
        writeWav((helpers.dir.path / "in.wav").string(), audio, 48000.0);
        run = runProgram(TARVO_RENDER_PATH, {job, (helpers.dir.path / "in.wav").string(),
                                             (helpers.dir.path / "out.wav").string(), "--allow-missing", "--quiet"},
                         120000);
    } else {
        run = runProgram(TARVO_SCAN_PATH, {helperBundle(param.bundle), "--timeout", "3", "--cache",
                                           (helpers.dir.path / "cache.json").string()},
                         120000);
    }
    // The helpers sleep five minutes: a program that waited for them would
    // have been killed at the time-out above, and they would be gone.
    const std::set<int> started = helpers.pids();
    ASSERT_FALSE(started.empty()) << "the module started no helper";
    for (const int pid : started)
        EXPECT_TRUE(running(pid)) << "the program ended only once helper " << pid << " had";
    EXPECT_EQ(run.exit.exitCode, param.exitCode);
    std::string everything = run.output;
    for (const std::string& line : run.lines)
        everything += line + "\n";
    EXPECT_NE(everything.find(param.said), std::string::npos) << everything;
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginHelper, testing::Values(
    HelperCase{"scan_of_a_module_that_fails", "HelperThenFail", false, 2, "FAILED"},
    HelperCase{"scan_of_a_module_that_hangs", "HelperThenHang", false, 2, "timed out after 3 s while loading"},
    HelperCase{"render_through_a_module_that_fails", "HelperThenFail", true, 0, "HelperThenFail.vst3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
