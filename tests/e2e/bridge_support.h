// Helpers for the end-to-end tests: the real tarvo_bridge binary as a child
// process, a real shared block, job files in a temporary folder.
#pragma once

#include "client/detail/session.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing_support {

std::string bridgePath();

// tests/support/test_child.cpp: exits, sleeps or crashes on request.
std::string testChildPath();

// Death by an access violation: SIGSEGV on POSIX, the exception code as the
// exit status on Windows.
bool diedOfAccessViolation(const ChildExit& exit);

// A temporary folder for job files, removed with the object.
struct TempDir {
    std::filesystem::path path;
    std::filesystem::file_time_type made = std::filesystem::file_time_type::clock::now();
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string write(const std::string& name, const std::string& content) const;
};

struct BridgeRun {
    std::vector<std::string> lines;  // standard error
    std::string output;              // standard output
    ChildExit exit;
    std::uint32_t pid = 0;
};

// Runs a program with these arguments to its end (killing it after
// `timeoutMs`, which fails the test); runBridge runs tarvo_bridge.
BridgeRun runProgram(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs = 60000);
BridgeRun runBridge(const std::vector<std::string>& arguments, int timeoutMs = 60000);

// Serving helpers over a block and a running bridge.
struct Served {
    client::EngineBlock block;
    client::BridgeProcess bridge;
    ~Served();  // kills the bridge if a test left it running, removes the block
};

// Creates the block, starts the bridge on `jobPath`, waits for ready.
bool startServing(Served& served, const std::string& jobPath, const client::BlockSetup& setup,
                  std::uint32_t parentPid = 0);

// Clears running and waits for the bridge's end.
ChildExit stopServing(Served& served, int timeoutMs = 60000);

// Polls `condition` every millisecond up to `timeoutMs`; its last value.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 30000)
{
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    while (!condition()) {
        if (steadyNanos() > deadline)
            return condition();
        sleepMilliseconds(1);
    }
    return true;
}

// Every report entry posted so far from `cursor` on.
std::vector<ReportEntry> drainReports(const client::EngineBlock& block, client::ReportCursor& cursor);

// Starts a bridge on `jobPath` whose --parent is a sleeping test child,
// checks that it serves, kills that child and runs the bridge to its end.
BridgeRun serveUntilTheParentIsKilled(const std::string& jobPath);

// Lines that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

// The idle passes that a bridge's [TarvoPerf] lines count, summed.
std::uint64_t idlePasses(const std::vector<std::string>& lines);

// What a run may leave behind. The blocks (named mappings) the system keeps
// as files, in the folder it keeps them in (none on Windows, where a
// mapping goes with its last handle); and the processes whose command
// line (arguments joined by spaces) holds `text`, each as "PID: LINE", to
// say which they are (Linux; none elsewhere).
std::vector<std::filesystem::directory_entry> namedMappingEntries();
std::size_t blocksNamed(const std::string& prefix);
std::vector<std::string> processesNaming(const std::string& text);

}  // namespace tarvo::testing_support
