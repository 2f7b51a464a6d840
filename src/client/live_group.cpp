#include "client/live_group.h"

#include "client/bridge_lines.h"
#include "client/group_session.h"
#include "client/live_member.h"
#include "client/chain_parameters.h"
#include "client/live_supervisor.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace tarvo::client {

namespace {

constexpr std::uint32_t supervisorTickMs = 5;

struct GroupRun {
    explicit GroupRun(LiveGroup& owner) : group(owner) {}
    LiveGroup& group;
    std::unique_ptr<GroupSession> session;
    // The session's members in the group file's order (null: not served),
    // and a watch for each.
    std::vector<LiveChain*> inFile;
    std::vector<BlockWatch> watches;
    // Sessions of members the bridge could not set up: the group session
    // and its line reader point at them until the bridge is gone.
    std::vector<std::unique_ptr<LiveSession>> unserved;
    std::vector<LiveChain*> movedOut;  // out of the group, their own supervisor not yet started
    RestartBudget budget;
    std::uint32_t sampleRate = 0;
    std::uint32_t blockSize = 0;
    bool failed = false;
};

const LiveOptions& firstOptions(const LiveGroup& group)
{
    return group.members.front()->options;
}

std::size_t indexOf(const LiveGroup& group, const LiveChain* chain)
{
    for (std::size_t i = 0; i < group.members.size(); ++i)
        if (group.members[i] == chain)
            return i;
    return group.members.size();
}

std::string memberName(const LiveGroup& group, const LiveChain* chain)
{
    if (!chain->options.name.empty())
        return chain->options.name;
    const std::size_t index = indexOf(group, chain);
    return index < group.tracks.size() ? "track " + std::to_string(group.tracks[index]) : "a chain";
}

// Every member out of the audio thread's hands, then the bridge ended.
void retire(GroupRun& run)
{
    client::retire(run.group.members, &run.group.stopping, [&run] {
        if (run.session)
            closeGroupSession(*run.session, interruptedStopMs);
    });
    run.session.reset();
    run.unserved.clear();
    run.inFile.clear();
    run.watches.clear();
}

// A chain that goes on alone: in a bridge of its own, under its own supervisor.
void moveOut(GroupRun& run, LiveChain* moving, const std::string& why)
{
    LiveGroup& group = run.group;
    const std::size_t index = indexOf(group, moving);
    if (index == group.members.size())
        return;
    LiveChain& chain = *moving;
    const std::string name = memberName(group, moving);
    for (LiveChain*& entry : run.inFile)
        if (entry == moving)
            entry = nullptr;
    group.members.erase(group.members.begin() + static_cast<std::ptrdiff_t>(index));
    group.tracks.erase(group.tracks.begin() + static_cast<std::ptrdiff_t>(index));
    chain.status.movedOut.store(1, std::memory_order_relaxed);
    chain.status.sharing.store(1, std::memory_order_relaxed);
    tell(chain, LiveEvent::movedOut, name + " " + why + ": it goes on in a bridge of its own");
    for (LiveChain* other : group.members)
        tell(*other, LiveEvent::movedOut, name + " " + why + ": moved out of this chain's group");
    // Its own supervisor counts this start as a restart of its own; it
    // starts once the rest of the group is back (launchMovedOut), so that
    // the healthy chains do not wait on its bridge for the machine's cores.
    chain.status.restarts.fetch_add(1, std::memory_order_relaxed);
    run.movedOut.push_back(&chain);
}

void launchMovedOut(GroupRun& run)
{
    for (LiveChain* chain : run.movedOut)
        chain->supervisor = std::thread(superviseLiveChain, std::ref(*chain));
    run.movedOut.clear();
}

bool start(GroupRun& run)
{
    LiveGroup& group = run.group;
    const std::size_t count = group.members.size();
    std::vector<std::unique_ptr<LiveSession>> lives;
    std::vector<Session*> sessions;
    for (std::size_t i = 0; i < count; ++i) {
        lives.push_back(makeLiveSession({run.sampleRate, run.blockSize}));
        sessions.push_back(&lives.back()->session);
    }
    GroupOptions options = groupOptionsFor(group.members, {run.sampleRate, run.blockSize}, group.threads);
    options.stopRequested = [&group] { return group.stopping.load(); };
    // A member's plug-in that changes its latency: as for a single chain.
    std::vector<LiveSession*> lookup;
    for (const auto& live : lives)
        lookup.push_back(live.get());
    std::vector<LiveChain*> chains = group.members;
    options.onLine = [lookup, chains](std::uint32_t member, const std::string& line) {
        if (member != 0 && member <= lookup.size())
            followLatencyLine(*chains[member - 1], *lookup[member - 1], line);
    };
    // The lines' reader outlives nothing it points at: the sessions are
    // handed to the chains, which keep them until retire ends the bridge.
    run.session = std::make_unique<GroupSession>();
    const SessionOpened opened = openGroupSession(*run.session, sessions, options);
    if (!opened) {
        const std::string crash = crashLineOf(bridgeErrorLines(run.session->bridge));
        const std::optional<std::uint32_t> culprit = crashedMemberOf(bridgeErrorLines(run.session->bridge));
        for (std::size_t i = 0; i < count; ++i) {
            if (!crash.empty())
                storeCrashLine(group.members[i]->status, crash);
            if (opened.end != RenderEnd::interrupted)
                tell(*group.members[i], LiveEvent::failedToStart, opened.error);
        }
        const std::optional<std::size_t> loading = run.session->loadingMember;
        run.session.reset();
        countStart(run.budget, false);
        // A plug-in that crashes the group while loading goes on alone, and
        // so does one that never finishes loading.
        if (culprit && *culprit <= count && count > 1 && opened.end == RenderEnd::crashed)
            moveOut(run, chains[*culprit - 1], "crashed the group bridge while loading");
        if (loading && *loading < count && count > 1 && opened.end == RenderEnd::hung)
            moveOut(run, chains[*loading], "did not finish loading in its group bridge");
        return false;
    }
    countStart(run.budget, true);
    run.inFile = chains;
    run.watches.assign(count, freshWatch());
    const std::uint32_t pid = run.session->bridge.child.pid;
    // The members it could not set up first: every member it serves shares
    // it with the served ones only, whatever their places.
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < count; ++i)
        if (!memberReady(*run.session, i))
            refused.push_back(i);
    const std::size_t served = count - refused.size();
    for (std::size_t i = 0; i < count; ++i) {
        LiveChain& chain = *group.members[i];
        if (std::find(refused.begin(), refused.end(), i) != refused.end()) {
            run.unserved.push_back(std::move(lives[i]));
            continue;
        }
        publish(chain, std::move(lives[i]), pid, static_cast<std::uint32_t>(served));
        tell(chain, LiveEvent::wet,
             "a group bridge serves " + std::to_string(served) + " chains (latency " +
                 std::to_string(chain.owned->latency.load()) + " samples)");
    }
    // A member the group bridge could not set up (its job or block) goes on
    // alone, where its own bridge says what is wrong.
    for (const std::size_t i : refused) {
        tell(*chains[i], LiveEvent::failedToStart, "the group bridge could not serve it");
        moveOut(run, chains[i], "could not be set up in its group");
    }
    return true;
}

// What went wrong with the group bridge, if anything, and whose fault.
struct Trouble {
    LiveEvent::Kind kind = LiveEvent::hung;
    std::string text;
    std::string crashLine;
    LiveChain* culprit = nullptr;
};

// The member a thread of the bridge is stuck in: one in its blocks first
// (while the main thread answers a slow request of another member's, a
// stand-in serves everyone, and a plug-in stuck there is the fault), else
// one the main thread works on (loading, a new format, a request).
LiveChain* busyMember(const GroupRun& run)
{
    for (const std::uint32_t mask : {busyMainThread - 1, ~(busyMainThread - 1)})
        for (std::size_t i = 0; i < run.inFile.size(); ++i)
            if (run.inFile[i] != nullptr
                && (loadWord(memberView(run.session->block.mapping.view, static_cast<std::uint32_t>(i)), MemberWord::busy) & mask) != 0)
                return run.inFile[i];
    return nullptr;
}

bool trouble(GroupRun& run, std::int64_t now, Trouble& found)
{
    GroupSession& session = *run.session;
    if (waitBridge(session.bridge, 0)) {
        const std::vector<std::string> lines = bridgeErrorLines(session.bridge);
        found.crashLine = crashLineOf(lines);
        found.kind = session.bridge.exit.crashed ? LiveEvent::crashed : LiveEvent::exited;
        found.text = describeBridgeEnd(session.bridge);
        if (const std::optional<std::uint32_t> member = crashedMemberOf(lines); member && *member <= run.inFile.size())
            found.culprit = run.inFile[*member - 1];
        return true;
    }
    const LiveOptions& options = firstOptions(run.group);
    for (std::size_t i = 0; i < run.inFile.size(); ++i) {
        if (run.inFile[i] == nullptr)
            continue;
        found.kind = LiveEvent::hung;
        if (!blockStuck(run.watches[i], session.members[i]->block, now, options, found.text))
            continue;
        // The member a thread of the bridge is stuck in; when none is, the
        // group stopped as a whole, and no chain is blamed.
        found.culprit = busyMember(run);
        return true;
    }
    return false;
}

void restartOrGiveUp(GroupRun& run)
{
    LiveGroup& group = run.group;
    if (group.members.empty())
        return;
    if (!takeRestart(run.budget, steadyNanos())) {
        run.failed = true;
        for (LiveChain* chain : group.members) {
            setLiveState(chain->status, LiveState::failed);
            tell(*chain, LiveEvent::gaveUp, budgetSpent(run.budget, "restarts of its group"));
        }
        return;
    }
    for (LiveChain* chain : group.members) {
        chain->status.restarts.fetch_add(1, std::memory_order_relaxed);
        tell(*chain, LiveEvent::restarting, "starting a fresh group bridge");
    }
    start(run);
}

void superviseGroup(LiveGroup& group)
{
    leaveRealTimePriority();  // as a single chain's supervisor (live_supervisor.cpp)
    GroupRun run(group);
    run.budget.maxRestarts = firstOptions(group).maxRestarts;
    run.budget.windowNanos = std::int64_t{firstOptions(group).restartWindowMs} * 1000000;
    run.sampleRate = firstOptions(group).sampleRate;
    run.blockSize = firstOptions(group).blockSize;
    bool started = start(run);
    launchMovedOut(run);

    while (!group.stopping.load() && !group.members.empty()) {
        // A format the engine asked for (of every member alike).
        std::optional<LiveFormat> wanted;
        for (LiveChain* chain : group.members)
            if (const std::optional<LiveFormat> asked = takeAskedFormat(*chain))
                wanted = asked;
        if (wanted) {
            run.sampleRate = wanted->sampleRate;
            run.blockSize = wanted->blockSize;
            for (LiveChain* chain : group.members) {
                setLiveState(chain->status, LiveState::fallback);
                tell(*chain, LiveEvent::formatChanged,
                     std::to_string(run.sampleRate) + " Hz, " + std::to_string(run.blockSize) + " frames");
            }
            retire(run);
            if (!run.failed)
                started = start(run);
            launchMovedOut(run);
            continue;
        }
        if (!run.session && !run.failed) {
            restartOrGiveUp(run);
            launchMovedOut(run);
            continue;
        }
        if (run.session) {
            for (LiveChain* chain : group.members)
                if (chain->owned)
                    takeShownValues(*chain, *chain->owned);
            Trouble found;
            if (trouble(run, steadyNanos(), found)) {
                for (LiveChain* chain : group.members) {
                    setLiveState(chain->status, LiveState::fallback);
                    // The crash is the faulty chain's own, where the bridge said which.
                    if (!found.crashLine.empty() && (found.culprit == nullptr || found.culprit == chain))
                        storeCrashLine(chain->status, found.crashLine);
                }
                retire(run);  // kills a hung bridge
                const std::string whose =
                    found.culprit != nullptr ? " (" + memberName(group, found.culprit) + "'s chain)" : "";
                for (LiveChain* chain : group.members)
                    tell(*chain, found.kind, found.text + whose);
                if (found.culprit != nullptr && group.members.size() > 1)
                    moveOut(run, found.culprit, found.kind == LiveEvent::crashed ? "crashed its group bridge"
                                                                                   : "hung its group bridge");
                continue;
            }
        }
        sleepMilliseconds(supervisorTickMs);
    }
    (void) started;
    retire(run);
    launchMovedOut(run);  // (a chain moved out as the rack closes: its supervisor ends at once)
}

}  // namespace

LiveGroup::~LiveGroup()
{
    stopping.store(true);
    if (supervisor.joinable())
        supervisor.join();
}

void startLiveGroup(LiveGroup& group)
{
    group.supervisor = std::thread(superviseGroup, std::ref(group));
}

}  // namespace tarvo::client
