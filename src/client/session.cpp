/*
 * Runs a bridge over a shared block from start to end. Opening makes the blocks, writes a changed
 * job copy where one is needed, starts the bridge, waits for the ready word in the header and then
 * for the ready line, and collects latencies and chain problems on the way. Failures while opening
 * go through failed, which stops the bridge before the blocks are removed. closeSession keeps the
 * same order, and the destructor calls it for a bridge still running. Streaming calls pass
 * straight on to the block.
 */
#include "client/detail/session.h"

#include "client/bridge_lines.h"
#include "client/wine_bridge.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"

namespace tarvo::client {

namespace {

// A session that goes without closeSession (an exception, an early return)
// gives its bridge this long to stop in order before it is killed.
constexpr int stopOnLeavingMs = 2000;

SessionOpened failed(Session& session, RenderEnd end, std::string error)
{
    // The bridge goes first, so that it is no longer using the blocks when they are removed. The
    // job copy is left alone here; it goes when the session does.
    killBridge(session.bridge);
    removeControlBlock(session.control);
    removeBlock(session.block);
    return SessionOpened{end, std::move(error)};
}

SessionOpened bridgeEnded(Session& session)
{
    waitBridge(session.bridge, -1);
    return failed(session, session.bridge.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed,
                  describeBridgeEnd(session.bridge));
}

std::string startFailure(BridgeProcess& bridge, const std::string& bridgePath)
{
    const std::vector<std::string> lines = bridgeErrorLines(bridge);
    // The last error line is taken as the reason; with none written, the message ends after the
    // path.
    return "cannot start the bridge " + bridgePath + (lines.empty() ? "" : ": " + lines.back());
}

}  // namespace

std::string jobForBridge(PrivateJobFile& copy, const std::string& jobPath, const BridgeJobCopy& holds)
{
    if (!(holds.wakeUps || holds.winePaths || holds.offline || holds.control))
        return jobPath;
    return makeJobCopy(copy, jobPath, [holds](const std::string& text) {
        // Each member goes in front of the ones before it, so with all four flags set the copy
        // begins {"wake_ups": true, "control": true, "offline": true and the job's own members
        // follow. Being first, these win over members of the same name in the job.
        std::string forBridge = holds.winePaths ? jobTextForWine(text) : text;
        if (holds.offline)
            forBridge = jobTextWithMember(forBridge, "\"offline\": true");
        if (holds.control)
            forBridge = jobTextWithMember(forBridge, "\"control\": true");
        return holds.wakeUps ? jobTextWithWakeUps(forBridge) : forBridge;
    });
}

std::string durationText(int milliseconds)
{
    // 30000 gives "30 s", 1500 gives "1500 ms".
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
}

std::size_t chainSlotsOf(const std::string& jobPath)
{
    return parseChainSlots(extractChainText(readJobText(jobPath))).size();
}

bool waitReady(const EngineBlock& block, BridgeProcess& bridge, int timeoutMs)
{
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    for (;;) {
        if (loadWord(block.mapping.view, HeaderWord::ready) == 1)
            return true;
        if (waitBridge(bridge, 0) || steadyNanos() >= deadline)
            return false;
        sleepMilliseconds(2);
    }
}

Session::~Session()
{
    if (bridgeRunning(bridge))
        closeSession(*this, stopOnLeavingMs);
}

bool prepareMember(Session& member, const std::string& name, const BlockSetup& block, bool control, std::string& error)
{
    if (!createBlock(member.block, name, block)) {
        error = "cannot create a shared block";
        return false;
    }
    member.reports = ReportCursor{};
    // The block's counters start here too; a cursor left at 0 would take a start near 2^32 for a
    // huge backlog of reports.
    member.reports.next = block.counterStart;
    if (control && !createControlBlock(member.control, name)) {
        error = "cannot create a control block";
        return false;
    }
    return true;
}

void readFirstReport(Session& member, const std::string& jobPath)
{
    member.latencies = readFirstLatencies(member.block, member.reports, chainSlotsOf(jobPath));
}

void readReadyLines(Session& member, const std::vector<std::string>& memberLines)
{
    if (!member.latencies.complete) {
        // More slots than the report ring holds: the bridge's own total.
        if (const std::optional<std::int64_t> total = preparedLatency(memberLines))
            member.latencies.total = *total;
    }
    member.chainProblems = chainProblemLines(memberLines);
    member.noChain = saysNoChain(memberLines);
}

ReadyWait waitUntilReady(BridgeProcess& bridge, int timeoutMs, const std::function<bool()>& stopRequested,
                         const std::function<bool()>& ready)
{
    const std::int64_t deadline = steadyNanos() + std::int64_t{timeoutMs} * 1000000;
    // Readiness is tested before the reasons to give up, so a bridge that gets ready just as the
    // time runs out still counts as ready.
    while (!ready()) {
        if (stopRequested && stopRequested())
            return ReadyWait::stopped;
        if (waitBridge(bridge, 0))
            return ReadyWait::ended;
        if (steadyNanos() > deadline)
            return ReadyWait::timedOut;
        sleepMilliseconds(2);
    }
    return ReadyWait::ready;
}

SessionOpened openSession(Session& session, const SessionOptions& options)
{
    const std::string name = uniqueBlockName(options.blockPrefix);
    const std::uint32_t parent = options.watchParent ? currentProcessId() : 0;
    // An engine that wakes its bridge after every change lets it sleep
    // while idle; one that does not keeps the plain 1 ms polling.
    // A Windows bridge under Wine reads the chain's Linux paths as Z: paths.
    const LaunchPlan plan = planLaunch(options.bridgePath);
    if (std::string error; !prepareMember(session, name, options.block, options.control, error))
        return failed(session, RenderEnd::bridgeFailed, error);
    // The block has to exist by now: its signalBridge decides whether the job copy says wake_ups.
    const BridgeJobCopy holds{session.block.signalBridge, plan.underWine, options.offline, options.control};
    const std::string jobPath = jobForBridge(session.job, options.jobPath, holds);
    // Without its copy a bridge that only polls serves as well; a Windows
    // bridge would be handed Linux paths it cannot open.
    if (plan.underWine && !session.job.notWritten.empty())
        return failed(session, RenderEnd::bridgeFailed,
                      "cannot start the bridge " + options.bridgePath + ": " + session.job.notWritten);
    if (!startBridge(session.bridge, plan, bridgeArguments(jobPath, name, parent), options.onLine))
        return failed(session, RenderEnd::bridgeFailed, startFailure(session.bridge, options.bridgePath));

    switch (waitUntilReady(session.bridge, options.readyTimeoutMs, options.stopRequested,
                           [&session] { return loadWord(session.block.mapping.view, HeaderWord::ready) == 1; })) {
    case ReadyWait::ready:
        break;
    case ReadyWait::stopped:
        return failed(session, RenderEnd::interrupted, "interrupted");
    case ReadyWait::ended:
        return bridgeEnded(session);
    case ReadyWait::timedOut:
        return failed(session, RenderEnd::hung,
                      "the bridge did not get ready within " + durationText(options.readyTimeoutMs));
    }
    // The slots are counted in the caller's job, not the copy. This runs before the session is
    // handed out, while no pushed block can have led to further reports.
    readFirstReport(session, options.jobPath);
    // The ready line follows the prepared line and every [TarvoEngine] line.
    if (!waitForReadyLine(session.bridge, options.readyTimeoutMs)) {
        // A false answer means either an ended bridge or a silent one; polling the process tells
        // them apart, and an ended one gets its own error.
        if (waitBridge(session.bridge, 0))
            return bridgeEnded(session);
        return failed(session, RenderEnd::hung, "the bridge did not say it was ready");
    }
    readReadyLines(session, bridgeErrorLines(session.bridge));
    return {};
}

void SessionCloser::operator()(Session* session) const
{
    delete session;
}

SessionOpened openSession(SessionHandle& session, const SessionOptions& options)
{
    // A session the handle already held is closed here, before the new one starts.
    session.reset(new Session());
    SessionOpened opened = openSession(*session, options);
    // On failure the handle is left empty; the error text lives on in opened.
    if (!opened)
        session.reset();
    return opened;
}

std::uint32_t inputRoom(const Session& session)
{
    return inputRoom(session.block);
}

bool pushBlock(Session& session, const float* left, const float* right, std::uint32_t frames)
{
    return pushBlock(session.block, left, right, frames);
}

bool popBlock(Session& session, float* left, float* right, std::uint32_t frames)
{
    return popBlock(session.block, left, right, frames);
}

bool waitForOutput(const Session& session, int timeoutMs)
{
    return waitForOutput(session.block, timeoutMs);
}

const ChainLatencies& sessionLatencies(const Session& session)
{
    // The reference is good only while the session lives.
    return session.latencies;
}

const std::vector<std::string>& sessionChainProblems(const Session& session)
{
    return session.chainProblems;
}

ChildExit closeSession(Session& session, int timeoutMs)
{
    if (session.block.mapping.view != nullptr)
        requestStop(session.block);
    // A bridge that has not ended within timeoutMs is killed, so that the blocks below are removed
    // after it has gone.
    if (bridgeRunning(session.bridge) && !waitBridge(session.bridge, timeoutMs))
        killBridge(session.bridge);
    removeControlBlock(session.control);
    removeBlock(session.block);
    removePrivateJobFile(session.job);
    // The exit stays stored in the session, so a second call returns it again without stopping
    // anything.
    return session.bridge.exit;
}

}  // namespace tarvo::client
