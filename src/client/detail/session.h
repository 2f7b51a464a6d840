// What a session holds, and the steps a chain's session takes alike in a
// bridge of its own and as a member of a group bridge. Not installed: an
// engine reaches a session through client/session.h.
#pragma once

#include "client/bridge_process.h"
#include "client/control_block.h"
#include "client/engine_block.h"
#include "client/private_job_file.h"
#include "client/session.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::client {

// Leaving its scope on any path stops the bridge (asked first, killed if it
// does not end), reaps it and removes the block. Neither copied nor moved
// (it holds a BridgeProcess); keep one in a std::unique_ptr to hand it on.
struct Session {
    PrivateJobFile job;                       // the job the bridge reads (see private_job_file.h); removed last
    EngineBlock block;
    ControlBlock control;                 // when asked for (SessionOptions::control)
    BridgeProcess bridge;
    ChainLatencies latencies;             // the first latency report, by slot
    ReportCursor reports;                 // continues after that report
    std::vector<std::string> chainProblems;  // [TarvoEngine] lines of what did not load
    bool noChain = false;                 // the job has no fx_chain

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();
};

// What the bridge's copy of the job holds beyond the caller's job. With
// none of it the bridge reads the caller's own file.
struct BridgeJobCopy {
    bool wakeUps = false;    // "wake_ups": the engine wakes the bridge after every change
    bool winePaths = false;  // the chain's Linux paths as Z: paths, for a Windows bridge under Wine
    bool offline = false;    // "offline": true (plug-ins told the work is offline)
    bool control = false;    // "control": true (a control block beside the block)
};

// The job the bridge reads: the caller's own, or a private copy in `copy`
// with what `holds` adds.
std::string jobForBridge(PrivateJobFile& copy, const std::string& jobPath, const BridgeJobCopy& holds);

// A time for a line: "10 s", or "500 ms" when not whole seconds.
std::string durationText(int milliseconds);

// The slots of the job's chain, as the bridge numbers them.
std::size_t chainSlotsOf(const std::string& jobPath);

// Polls until `ready` is 1 (true), or the bridge ended or the time ran out.
bool waitReady(const EngineBlock& block, BridgeProcess& bridge, int timeoutMs);

// The steps a chain's session takes alike in a bridge of its own and as a
// member of a group bridge.
//
// Its block (named `name`), its report cursor and, when asked, its control
// block; false with `error` when one cannot be made.
bool prepareMember(Session& member, const std::string& name, const BlockSetup& block, bool control, std::string& error);
// The first latency report of a member whose bridge is ready.
void readFirstReport(Session& member, const std::string& jobPath);
// What a member's bridge lines said before it was ready: the chain's
// problems, no chain at all, the chain's latency where the report could not
// hold every slot.
void readReadyLines(Session& member, const std::vector<std::string>& memberLines);

// How a wait for a bridge to get ready ended.
enum class ReadyWait { ready, stopped, ended, timedOut };
// Polls every 2 ms until `ready()`, a stop asked for, the bridge's end, or
// `timeoutMs`.
ReadyWait waitUntilReady(BridgeProcess& bridge, int timeoutMs, const std::function<bool()>& stopRequested,
                         const std::function<bool()>& ready);

// Creates the block, starts the bridge, waits for `ready` and for the line
// that follows everything its prepare said, and collects the latencies and
// the chain's problems. Otherwise says why, with nothing left running and
// the block removed (the bridge's lines stay readable in session.bridge).
SessionOpened openSession(Session& session, const SessionOptions& options);

// How long an interrupted caller gives its bridge to stop in order before
// it is killed: a bridge that is not stuck stops within a few milliseconds.
constexpr int interruptedStopMs = 30;

// closeSession (session.h): stops the bridge (running = 0), waits for it,
// kills it if it does not end in time, and removes the block.

}  // namespace tarvo::client
