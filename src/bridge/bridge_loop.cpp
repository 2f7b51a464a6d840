#include "bridge/bridge_loop.h"

#include "bridge/heartbeat.h"
#include "bridge/loop_owners.h"
#include "job/diagnostic_line.h"
#include "platform/platform.h"
#include "protocol/block_signals.h"

namespace tarvo {

namespace {

// Main-loop step 8: the engine clears `running` to stop the bridge; the
// system's stop request (SIGTERM, SIGINT) is taken the same way.
bool keepServing(const Serving& s)
{
    if (stopRequested()) {
        writeDiagnosticLine("[TarvoLoop] stop signal \xe2\x80\x94 exiting");
        return false;
    }
    return loadWord(s.view, HeaderWord::running) != 0;
}

// The engine process, asked once a pass: the system, or, where the
// heartbeat thread waits on the parent's end, that thread's flag.
struct ParentCheck {
    std::uint32_t pid = 0;
    const ProcessWatch* watch = nullptr;
    const ParentFlags* flags = nullptr;  // where the heartbeat thread watches
};

bool parentGone(const ParentCheck& parent)
{
    if (parent.pid == 0)
        return false;
    if (parent.flags != nullptr && parent.flags->gone.load(std::memory_order_acquire))
        return true;
    if (parent.flags != nullptr && !parent.flags->notWatching.load(std::memory_order_acquire))
        return false;
    return !watchedProcessAlive(*parent.watch);
}

// One pass of the main loop; false once the loop must end.
bool serveOnce(Serving& s, const ParentCheck& parent)
{
    const Step step = serveStep(s);
    // The parent is asked after the step and before any wait: a loop woken
    // for a block serves it first. (Under Wine asking the system is a round
    // trip to Wine's server, longer than a whole block's round trip: an
    // engine that opted in, whose parent the heartbeat thread watches, costs
    // none.)
    if (parentGone(parent)) {
        writeDiagnosticLine("[TarvoLoop] parent gone \xe2\x80\x94 exiting");
        return false;
    }
    // Either wait ends 1 ms from now at the latest, as a plain sleep would;
    // an engine that wakes the word (or has already moved it) ends it at once.
    // Only for an engine that promised its wake-ups does an empty input ring
    // wait longer; a full output ring, which a working engine is emptying,
    // keeps the 1 ms.
    if (step.kind == Step::outputFull) {
        ++s.stats.outFull;
        waitOnBlockWord(s.view, HeaderWord::outRead, step.outRead, steadyNanos() + idleSleepNanos, s.wake.toBridge);
    } else if (step.kind == Step::idle && !requestWaiting(*s.control)) {
        // A request that came while this thread was away answering the last
        // one (the stand-in took its wake-up) or since the step looked would
        // otherwise wait out the whole idle sleep: the engine's wake-up moves
        // no word this wait compares.
        ++s.stats.idle;
        waitOnBlockWord(s.view, HeaderWord::inWrite, step.inWrite, steadyNanos() + s.idleWaitNanos, s.wake.toBridge);
    }
    return keepServing(s);
}

// The stand-in's step while the loop's thread answers a request: a batch,
// else a wait of 1 ms at the most (so that the loop's thread, back, soon
// has the blocks to itself again).
void standInStep(Serving& s)
{
    const Step step = serveBatch(s);
    countBatch(s);
    if (step.kind == Step::outputFull)
        waitOnBlockWord(s.view, HeaderWord::outRead, step.outRead, steadyNanos() + idleSleepNanos, s.wake.toBridge);
    else if (step.kind == Step::idle)
        waitOnBlockWord(s.view, HeaderWord::inWrite, step.inWrite, steadyNanos() + idleSleepNanos, s.wake.toBridge);
}

}  // namespace

int runBridgeLoop(const std::string& jobPath, const std::string& blockName, std::uint32_t parentPid)
{
    writeDiagnosticLine("[TarvoLoop] start job=" + jobPath + " shm=" + blockName + " parent=" +
                        std::to_string(parentPid));

    WatchedParent parent(parentPid);
    const RaisedTimers timers;
    raiseThreadPriority();

    Member member;
    const int opened = openMember(member, jobPath, blockName);
    if (opened != exitNormal)
        return opened;
    Serving& s = *member.serving;
    std::uint8_t* const view = s.view;
    StandIn standIn;
    standIn.serveStep = [&s] { standInStep(s); };
    s.standIn = &standIn;

    int exitCode = exitNormal;
    // Sleeping long, the loop would notice a dead engine late: then the
    // heartbeat thread waits on the engine's end between its beats and wakes
    // the loop as soon as the engine is gone.
    HeartbeatThread heartbeat;
    ParentFlags parentFlags;
    const bool watching = s.idleWaitNanos != idleSleepNanos && parentPid != 0;
    if (!(watching ? startHeartbeatWatchingParent(heartbeat, view, parent.watch, s.wake.toBridge, &parentFlags)
                   : startHeartbeat(heartbeat, view))) {
        writeDiagnosticLine("[TarvoLoop] cannot start heartbeat thread");
        exitCode = exitNoHeartbeat;
    } else {
        resetLoopStats(s.stats, steadyNanos());
        const ParentCheck check{parentPid, &parent.watch, watching ? &parentFlags : nullptr};
        if (keepServing(s)) {
            while (serveOnce(s, check)) {
            }
        }
    }

    // The threads that use the block stop before it is unmapped; the parent
    // watch and the timers go with their owners, after the engine.
    stopServing(member);
    stopStandIn(standIn);
    joinHeartbeat(heartbeat);
    closeMember(member);
    writeDiagnosticFormat("[TarvoLoop] exit processed=%llu", static_cast<unsigned long long>(s.stats.procBlocks));
    destroyMemberEngine(member);
    return exitCode;
}

}  // namespace tarvo
