/*
 * Runs the bridge and other programs as child processes and gathers their error lines, output and
 * exit for the tests. A bridge either runs to its end in one call or serves a shared block held in
 * a Served, where startServing comes first, stopServing ends it in order, and the destructor
 * clears up after a test that left early. Helpers that meet a failure they can name record it with
 * gtest without throwing, so callers still get a result to look at. The rest picks figures out of
 * the bridge's lines and lists the mappings and processes a run may leave behind.
 */
#include "bridge_support.h"

#include <gtest/gtest.h>

#include "platform/engine_side.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <regex>

// These programs host a JUCE plug-in of their own only to make presets; at
// their exit LeakSanitizer's tracer races the threads of the plug-in's own
// copy of JUCE and can fail outright. The bridges they start, which run the
// chains under test, keep their leak check.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TARVO_ADDRESS_SANITIZER)
// The sanitizer's runtime looks this function up by its plain C name at startup, so it needs
// extern "C" and exactly this spelling.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
#endif

namespace tarvo::testing_support {

std::string bridgePath()
{
    return TARVO_BRIDGE_PATH;
}

// Empty when the build does not define the macro, so a test that spawns the child needs a target
// that does.
std::string testChildPath()
{
#ifdef TARVO_TEST_CHILD_PATH
    return TARVO_TEST_CHILD_PATH;
#else
    return {};
#endif
}

bool diedOfAccessViolation(const ChildExit& exit)
{
#ifdef _WIN32
    // On Windows `signal` carries the exception code. The cast makes the comparison unsigned,
    // since the code has its top bit set.
    return exit.crashed && static_cast<std::uint32_t>(exit.signal) == 0xc0000005u;
#else
    return exit.crashed && exit.signal == 11;  // SIGSEGV
#endif
}

TempDir::TempDir()
{
    // The unique name keeps tests running at the same time out of each other's folders.
    path = std::filesystem::temp_directory_path() / client::uniqueBlockName("tarvo_e2e");
    std::filesystem::create_directories(path);
}

TempDir::~TempDir()
{
    // A destructor must not throw, so a folder that cannot be removed is left without a word.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// `name` may hold subfolders, which are created first. Binary mode keeps the bytes as given, with
// no newline translation on Windows. The stream closes as the function returns, so the caller gets
// the path of a closed file.
std::string TempDir::write(const std::string& name, const std::string& content) const
{
    const std::filesystem::path file = path / name;
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
}

BridgeRun runBridge(const std::vector<std::string>& arguments, int timeoutMs)
{
    return runProgram(bridgePath(), arguments, timeoutMs);
}

BridgeRun runProgram(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs)
{
    client::BridgeProcess bridge;
    BridgeRun run;
    bool started = client::startBridge(bridge, program, arguments);
#ifdef _WIN32
    // Wine has refused a process now and then on a loaded machine (once in
    // a run of the whole Windows suite), which is not what these tests are
    // about: one more try, said in the test's output.
    if (!started) {
        std::fprintf(stderr, "could not start %s: trying once more\n", program.c_str());
        sleepMilliseconds(200);
        started = client::startBridge(bridge, program, arguments);
    }
#endif
    // The failure is recorded but does not end the test: the caller gets an empty run with pid 0.
    if (!started) {
        ADD_FAILURE() << "could not start " << program;
        return run;
    }
    run.pid = bridge.child.pid;
    // After a timeout the bridge is killed, and what it had written by then is still collected
    // below, which helps to see where it hung.
    if (!client::waitBridge(bridge, timeoutMs)) {
        ADD_FAILURE() << "the bridge did not end within " << timeoutMs << " ms";
        client::killBridge(bridge);
    }
    run.lines = client::bridgeErrorLines(bridge);
    run.output = client::bridgeOutput(bridge);
    run.exit = bridge.exit;
    return run;
}

// The bridge goes first, so that it is no longer running on the block when the block is removed.
Served::~Served()
{
    client::killBridge(bridge);
    client::removeBlock(block);
}

// On false, whatever was already created stays in `served` for its destructor to clear up, so a
// test can simply assert on the result.
bool startServing(Served& served, const std::string& jobPath, const client::BlockSetup& setup, std::uint32_t parentPid)
{
    if (!client::createBlock(served.block, client::uniqueBlockName("tarvo_test"), setup))
        return false;
    if (!client::startBridge(served.bridge, bridgePath(), client::bridgeArguments(jobPath, served.block.mapping.name, parentPid)))
        return false;
    return client::waitReady(served.block, served.bridge, 60000);
}

ChildExit stopServing(Served& served, int timeoutMs)
{
    client::requestStop(served.block);
    if (!client::waitBridge(served.bridge, timeoutMs)) {
        ADD_FAILURE() << "the bridge did not stop";
        client::killBridge(served.bridge);
    }
    return served.bridge.exit;
}

std::vector<ReportEntry> drainReports(const client::EngineBlock& block, client::ReportCursor& cursor)
{
    std::vector<ReportEntry> entries;
    ReportEntry entry;
    while (client::nextReport(block, cursor, entry))
        entries.push_back(entry);
    return entries;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        // Searching backwards from position 0 can only match at the very start, so a prefix found
        // later in the line does not count.
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    }
    return found;
}

std::uint64_t idlePasses(const std::vector<std::string>& lines)
{
    std::uint64_t idle = 0;
    // The blanks on both sides are part of the match: " idle=30 " counts 30, while a longer key
    // that merely ends in "idle" does not. Two lines with idle=30 and idle=12 give 42.
    const std::regex pattern(" idle=([0-9]+) ");
    for (const std::string& line : linesStartingWith(lines, "[TarvoPerf]")) {
        std::smatch match;
        if (std::regex_search(line, match, pattern))
            idle += std::stoull(match[1]);
    }
    return idle;
}

BridgeRun serveUntilTheParentIsKilled(const std::string& jobPath)
{
    BridgeRun run;
    ChildProcess parent;
    if (!spawnChild(parent, testChildPath(), {"sleep", "600000"})) {
        ADD_FAILURE() << "cannot start the parent";
        return run;
    }
    Served served;
    if (!startServing(served, jobPath, {}, parent.pid))
        ADD_FAILURE() << "the bridge did not serve";
    // Gives a bridge that mistakes a live parent for a dead one time to stop, so that the check of
    // `ready` below would catch it.
    sleepMilliseconds(200);
    EXPECT_EQ(loadWord(served.block.mapping.view, HeaderWord::ready), 1u) << "a live parent keeps it serving";
    killChild(parent);
    ChildExit parentExit;
    // On POSIX a killed child keeps its process id until it is waited for, so it is reaped before
    // the wait for the bridge, which watches that id.
    EXPECT_TRUE(waitChild(parent, 10000, parentExit));
    closeChild(parent);
    EXPECT_TRUE(client::waitBridge(served.bridge, 60000));
    // Copied out before the return, when the destructor of `served` clears up the bridge and the
    // block.
    run.lines = client::bridgeErrorLines(served.bridge);
    run.exit = served.bridge.exit;
    run.pid = served.bridge.child.pid;
    return run;
}

std::vector<std::filesystem::directory_entry> namedMappingEntries()
{
    std::vector<std::filesystem::directory_entry> entries;
#ifndef _WIN32
    // The name is only a probe: the parent of its path is the folder where the system keeps named
    // mappings.
    const std::filesystem::path folder = std::filesystem::path(namedMappingFile("tarvo_probe")).parent_path();
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        entries.push_back(entry);
#endif
    return entries;
}

std::size_t blocksNamed(const std::string& prefix)
{
    std::size_t found = 0;
    // Only the file name is compared, without its folder, and the prefix must stand at its start.
    for (const auto& entry : namedMappingEntries())
        found += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return found;
}

std::vector<std::string> processesNaming(const std::string& text)
{
    std::vector<std::string> found;
#ifdef __linux__
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        // Processes are the entries of /proc with all-digit names: "1234" is read, "self" and
        // "meminfo" are passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and the read (which then
        // fails): it is gone, so it does not count.
        std::string line;
        try {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            line.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        // The kernel ends each argument with a zero byte, so "--shm", "b" becomes "--shm b " and
        // `text` may span several arguments.
        std::replace(line.begin(), line.end(), '\0', ' ');  // the arguments, as a command line shows them
        if (line.find(text) != std::string::npos)
            found.push_back(pid + ": " + line);
    }
#else
    (void)text;
#endif
    return found;
}

}  // namespace tarvo::testing_support
