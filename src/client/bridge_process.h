// One bridge child process, owned by one BridgeProcess: started with its
// standard output and error read by two threads of its own, waited for,
// killed. Its destructor kills a child that still runs, reaps it and joins
// the readers, so no path (an early return, an exception) leaves a child or
// a thread behind.
#pragma once

#include "platform/engine_side.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::client {

using LineHandler = std::function<void(const std::string& line)>;

// Neither copied nor moved: the reader threads hold its address.
struct BridgeProcess {
    ChildProcess child;
    std::thread errReader;
    std::thread outReader;
    std::mutex mutex;                    // guards the two fields below
    std::vector<std::string> errLines;   // every standard-error line of this child, in order
    std::string outText;                 // whatever it wrote to standard output
    LineHandler onLine;                  // also called per line, on a reader thread
    bool finished = false;               // reaped, readers joined, `exit` filled in
    bool underWine = false;              // a Windows program, run through the launcher
    bool relayed = false;                // ... the one that relays the block's wake-ups
    // Standard-error bytes taken from the pipe, and those whose lines have
    // been handled (onLine called, errLines grown): see syncBridgeLines.
    std::atomic<std::uint64_t> errTaken{0};
    std::atomic<std::uint64_t> errHandled{0};
    std::atomic<std::int64_t> reapedAt{0};  // steadyNanos when the child was reaped: the
                                         // readers stop soon after, whoever holds its pipes
    ChildExit exit;

    BridgeProcess() = default;
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;
    ~BridgeProcess();
};

// The bridge's command line for a job, a block and (0 = none) a parent pid.
std::vector<std::string> bridgeArguments(const std::string& jobPath, const std::string& blockName,
                                         std::uint32_t parentPid);

// How a program is started, decided once per start: itself, or (a path
// ending in .exe on a system that is not Windows) a Windows program through
// the Wine launcher (see wine_bridge.h).
struct LaunchPlan {
    std::string program;
    bool underWine = false;
};
LaunchPlan planLaunch(const std::string& programPath);

// Starts the bridge. A child this record still held is killed and reaped
// first, and the lines and output start empty for the new one. On Linux the
// kernel kills the child when this process dies, however it dies. A bridge
// path ending in .exe runs under Wine (see wine_bridge.h); a Wine prefix
// that cannot be made fails the start with its reason as the only line.
// `extras` go to a program that does not run under Wine (see engine_side.h).
bool startBridge(BridgeProcess& bridge, const LaunchPlan& plan, const std::vector<std::string>& arguments,
                 LineHandler onLine = {}, const SpawnExtras& extras = {});
bool startBridge(BridgeProcess& bridge, const std::string& bridgePath,
                 const std::vector<std::string>& arguments, LineHandler onLine = {}, const SpawnExtras& extras = {});

// Waits for the bridge to end (negative: forever); true once it has, with
// its output fully collected and `bridge.exit` filled in. A child that some
// other part of this process reaped first counts as ended (exit.unknown).
bool waitBridge(BridgeProcess& bridge, int timeoutMs);

// Kills the bridge if it still runs and reaps it; always leaves no child.
void killBridge(BridgeProcess& bridge);

// True while a started child has not been reaped.
bool bridgeRunning(const BridgeProcess& bridge);

// Waits until every line the bridge has written to its standard error so
// far has been handled (its onLine called), `timeoutMs` at the most; false
// at the timeout. Exact: the readers count bytes as taken before they leave
// the pipe (see readChildPipe).
bool syncBridgeLines(BridgeProcess& bridge, int timeoutMs);

std::vector<std::string> bridgeErrorLines(BridgeProcess& bridge);
std::string bridgeOutput(BridgeProcess& bridge);

}  // namespace tarvo::client
