#include "bridge/group_loop.h"

#include "bridge/heartbeat.h"
#include "bridge/loop_owners.h"
#include "bridge/member.h"
#include "job/diagnostic_line.h"
#include "job/group_settings.h"
#include "job/job_settings.h"
#include "platform/platform.h"
#include "protocol/bridge_lines.h"
#include "protocol/group_layout.h"
#include "protocol/word_access.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvo {

namespace {

constexpr int magicPolls = 200;
// A member's batches per pass: as many as its input ring holds twice over,
// so that a member that fell behind catches up without holding the others.
constexpr int batchesPerPass = 2;
// A pass whose members took less than this, all told, is not worth waking
// the pool for: its wake-ups would cost more than the work they share.
constexpr std::int64_t poolWorthNanos = 100000;
// The parent is asked at most this often (the heartbeat thread also wakes
// the loop the moment it is gone).
constexpr std::int64_t parentCheckNanos = 100000000;

struct GroupMember {
    Member member;
    std::string prefix;       // "[member 3] "
    std::uint32_t number = 0; // 1, 2, ... as in the group file
    bool serving = false;
};

// What the main thread and the pool share. The words are waited on and
// woken as futexes (this process only).
struct GroupRun {
    std::uint8_t* groupView = nullptr;
    std::vector<std::unique_ptr<GroupMember>> members;
    std::uint32_t passWord = 0;   // the main thread: one more to start a pass
    std::uint32_t nextMember = 0; // the next member a thread takes
    std::uint32_t membersLeft = 0;  // members not yet done in this pass
    std::atomic<bool> quitting{false};
    std::atomic<std::int64_t> workNanos{0};  // the members' serving time in this pass
    std::int64_t parentCheckedAt = 0;
    std::atomic<bool> parentGone{false};  // the heartbeat saw it go
    std::uint32_t doneRing = 0;  // the doorbell value last answered; of whichever thread runs the passes
    StandIn standIn;             // runs the passes while the main thread answers a member's request
};

// While it lives, what the calling thread writes is the member's line, and
// a crash on it is said to be the member's. No allocation: the pool's
// threads take one for every member they serve.
struct SpeakingFor {
    explicit SpeakingFor(const GroupMember& m)
    {
        setLinePrefix(m.prefix.c_str());
        setCrashMember(m.number);
    }
    ~SpeakingFor()
    {
        setCrashMember(0);
        setLinePrefix("");
    }
    SpeakingFor(const SpeakingFor&) = delete;
    SpeakingFor& operator=(const SpeakingFor&) = delete;
};

std::atomic_ref<std::uint32_t> word(std::uint32_t& value)
{
    return std::atomic_ref<std::uint32_t>(value);
}

void serveMemberBatches(GroupRun& run, std::uint32_t index)
{
    GroupMember& m = *run.members[index];
    if (!m.serving)
        return;
    wordRef(memberView(run.groupView, index), MemberWord::busy).fetch_add(busyServing, std::memory_order_relaxed);
    bool served = false;
    {
        const SpeakingFor speaking(m);
        const std::int64_t start = steadyNanos();
        for (int batch = 0; batch < batchesPerPass; ++batch) {
            if (serveBatch(*m.member.serving).kind != Step::served)
                break;
            served = true;
        }
        if (served)
            run.workNanos.fetch_add(steadyNanos() - start, std::memory_order_relaxed);
    }
    if (served)
        wordRef(memberView(run.groupView, index), MemberWord::served).fetch_add(1, std::memory_order_relaxed);
    wordRef(memberView(run.groupView, index), MemberWord::busy).fetch_sub(busyServing, std::memory_order_release);
}

// Takes members until none is left in this pass; the thread that finishes
// the last one wakes the main thread.
void workPass(GroupRun& run)
{
    const std::uint32_t count = static_cast<std::uint32_t>(run.members.size());
    for (;;) {
        const std::uint32_t index = word(run.nextMember).fetch_add(1, std::memory_order_acq_rel);
        if (index >= count)
            return;
        serveMemberBatches(run, index);
        if (word(run.membersLeft).fetch_sub(1, std::memory_order_acq_rel) == 1)
            wakeLocalWord(&run.membersLeft);
    }
}

void poolThread(GroupRun& run)
{
    CrashStack crashStack = enterCrashStack();
    raiseThreadPriority();
    std::uint32_t seen = word(run.passWord).load(std::memory_order_acquire);
    while (!run.quitting.load(std::memory_order_acquire)) {
        const std::uint32_t pass = word(run.passWord).load(std::memory_order_acquire);
        if (pass == seen) {
            waitOnLocalWord(&run.passWord, seen, steadyNanos() + 1000000000);
            continue;
        }
        seen = pass;
        workPass(run);
    }
    leaveCrashStack(crashStack);
}

// One pass over every member: each one's batches, on every thread of the
// pool when the last pass's work was worth it; returns once all are done.
void runPass(GroupRun& run, bool withPool)
{
    withPool = withPool && run.workNanos.exchange(0, std::memory_order_relaxed) >= poolWorthNanos;
    const std::uint32_t count = static_cast<std::uint32_t>(run.members.size());
    // `membersLeft` before `nextMember`: a thread still in the last pass
    // that takes a member of this one finds it counted.
    word(run.membersLeft).store(count, std::memory_order_release);
    word(run.nextMember).store(0, std::memory_order_release);
    if (withPool) {
        word(run.passWord).fetch_add(1, std::memory_order_acq_rel);
        wakeLocalWord(&run.passWord);
    }
    workPass(run);
    for (;;) {
        const std::uint32_t left = word(run.membersLeft).load(std::memory_order_acquire);
        if (left == 0)
            return;
        waitOnLocalWord(&run.membersLeft, left, steadyNanos() + 100000000);
    }
}

std::uint32_t loadWord(const GroupRun& run, GroupWord which)
{
    return wordRef(run.groupView, which).load(std::memory_order_acquire);
}

bool keepServing(GroupRun& run, std::uint32_t parentPid, const ProcessWatch& parent)
{
    if (stopRequested()) {
        writeDiagnosticLine("[TarvoGroup] stop signal \xe2\x80\x94 exiting");
        return false;
    }
    if (parentPid != 0) {
        const std::int64_t now = steadyNanos();
        if (now - run.parentCheckedAt >= parentCheckNanos || run.parentGone.load(std::memory_order_relaxed)) {
            run.parentCheckedAt = now;
            if (!watchedProcessAlive(parent)) {
                writeDiagnosticLine("[TarvoGroup] parent gone \xe2\x80\x94 exiting");
                return false;
            }
        }
    }
    return loadWord(run, GroupWord::running) != 0;
}

// Between passes, on the main thread: each member's format and state
// requests, and a member the engine stopped on its own block. The member
// counts as busy meanwhile: a new format or a request that never ends is
// that member's fault.
void betweenPasses(GroupRun& run)
{
    for (std::size_t i = 0; i < run.members.size(); ++i) {
        GroupMember& m = *run.members[i];
        if (!m.serving)
            continue;
        const auto index = static_cast<std::uint32_t>(i);
        const SpeakingFor speaking(m);
        if (loadWord(m.member.serving->view, HeaderWord::running) == 0) {
            stopServing(m.member);
            m.serving = false;
            writeDiagnosticLine("[TarvoLoop] stopped by its engine");
        } else {
            wordRef(memberView(run.groupView, index), MemberWord::busy).fetch_add(busyMainThread, std::memory_order_relaxed);
            serveBetweenBatches(*m.member.serving);
            wordRef(memberView(run.groupView, index), MemberWord::busy).fetch_sub(busyMainThread, std::memory_order_release);
        }
    }
    // The messages are every member's: run once, in no member's name.
    for (auto& m : run.members)
        if (m->serving) {
            pumpMessages(*m->member.serving);
            break;
        }
}

void afterPass(GroupRun& run)
{
    for (auto& m : run.members) {
        if (!m->serving)
            continue;
        const SpeakingFor speaking(*m);
        followBatches(*m->member.serving);
    }
}

// Returns once the doorbell has rung since the last pass, or once `wait`
// has passed.
void awaitDoorbell(GroupRun& run, std::int64_t wait)
{
    const std::uint32_t rung = loadWord(run, GroupWord::doorbell);
    if (rung == run.doneRing)
        waitOnSharedWord(wordAddress(run.groupView, GroupWord::doorbell), rung, steadyNanos() + wait);
}

// One pass; then the doorbell value read just before it is complete. (Read
// here, not before the main thread's work between passes: the stand-in may
// have completed later values meanwhile, and completion never goes back.)
void passAndComplete(GroupRun& run, bool withPool)
{
    const std::uint32_t rung = loadWord(run, GroupWord::doorbell);
    runPass(run, withPool);
    // Every member that had input when the doorbell rang has been served.
    wordRef(run.groupView, GroupWord::completion).store(rung, std::memory_order_release);
    wakeSharedWord(wordAddress(run.groupView, GroupWord::completion));
    wordRef(run.groupView, GroupWord::passes).fetch_add(1, std::memory_order_relaxed);
    run.doneRing = rung;
}

void serveGroup(GroupRun& run, const GroupSettings& settings, std::uint32_t parentPid, const ProcessWatch& parent,
                bool withPool)
{
    const bool promised = settings.wakeUps && sharedWordsWake();
    const std::int64_t idleWait = promised ? wakeUpsIdleNanos : idleSleepNanos;
    run.doneRing = loadWord(run, GroupWord::doorbell);
    // While the main thread answers a member's request, the passes go on
    // on the stand-in, without what only the main thread does between them.
    run.standIn.serveStep = [&run, withPool] {
        awaitDoorbell(run, idleSleepNanos);
        passAndComplete(run, withPool);
    };
    while (keepServing(run, parentPid, parent)) {
        awaitDoorbell(run, idleWait);
        betweenPasses(run);
        passAndComplete(run, withPool);
        afterPass(run);
    }
}

bool waitForGroupMagic(std::uint8_t* view)
{
    for (int sleeps = 0; sleeps < magicPolls; ++sleeps) {
        if (wordRef(view, GroupWord::magic).load(std::memory_order_acquire) == groupMagic)
            return true;
        sleepMilliseconds(10);
    }
    return wordRef(view, GroupWord::magic).load(std::memory_order_acquire) == groupMagic;
}

int refuseGroupBlock(NamedMapping& mapping, const char* line)
{
    writeDiagnosticLine(line);
    closeMapping(mapping);
    return exitBadBlock;
}

// One member opened on the main thread, its lines and a crash meanwhile its
// own; busy while it loads: a plug-in that never finishes loading is its
// fault.
void openGroupMember(GroupRun& run, GroupMember& m, const GroupMemberSettings& entry, std::uint32_t index)
{
    const SpeakingFor speaking(m);
    writeDiagnosticLine("[TarvoLoop] start job=" + entry.jobPath + " shm=" + entry.blockName);
    std::atomic_ref<std::uint32_t> busy = wordRef(memberView(run.groupView, index), MemberWord::busy);
    busy.fetch_add(busyMainThread, std::memory_order_seq_cst);
    m.serving = openMember(m.member, entry.jobPath, entry.blockName) == exitNormal;
    busy.fetch_sub(busyMainThread, std::memory_order_seq_cst);
    if (m.serving) {
        m.member.serving->engineWaiting = wordAddress(memberView(run.groupView, index), MemberWord::waiting);
        m.member.serving->standIn = &run.standIn;
    }
}

void openMembers(GroupRun& run, const GroupSettings& settings)
{
    for (std::size_t i = 0; i < settings.members.size(); ++i) {
        auto m = std::make_unique<GroupMember>();
        m->number = static_cast<std::uint32_t>(i + 1);
        m->prefix = lines::memberPrefix(m->number);
        openGroupMember(run, *m, settings.members[i], static_cast<std::uint32_t>(i));
        wordRef(memberView(run.groupView, static_cast<std::uint32_t>(i)), MemberWord::state)
            .store(static_cast<std::uint32_t>(m->serving ? MemberState::serving : MemberState::refused),
                   std::memory_order_release);
        run.members.push_back(std::move(m));
    }
}

}  // namespace

int runGroupLoop(const std::string& groupPath, const std::string& groupBlockName, std::uint32_t parentPid)
{
    writeDiagnosticLine("[TarvoGroup] start group=" + groupPath + " shm=" + groupBlockName + " parent=" +
                        std::to_string(parentPid));
    GroupSettings settings;
    std::string problem;
    const std::string groupText = readJobText(groupPath);
    if (groupText.empty()) {
        writeDiagnosticLine("[TarvoGroup] cannot read group file");
        return exitUnreadableJob;
    }
    if (!loadGroupSettings(groupText, groupMemberLimit, settings, problem)) {
        writeDiagnosticLine("[TarvoGroup] group file unusable: " + problem);
        return exitUnreadableJob;
    }

    NamedMapping mapping;
    if (!openMapping(mapping, groupBlockName, groupBlockBytes)) {
        writeDiagnosticLine("[TarvoGroup] cannot open SHM: " + groupBlockName);
        return exitBadBlock;
    }
    std::uint8_t* const groupView = mapping.view;
    if (!waitForGroupMagic(groupView))
        return refuseGroupBlock(mapping, "[TarvoGroup] SHM magic mismatch");
    if (wordRef(groupView, GroupWord::version).load() != groupVersion
        || wordRef(groupView, GroupWord::memberCount).load() != settings.members.size())
        return refuseGroupBlock(mapping, "[TarvoGroup] the group block does not match the group file");

    WatchedParent parent(parentPid);
    const RaisedTimers timers;
    raiseThreadPriority();

    // One LV2 hosting for every member, made before the first one loads.
    std::vector<std::string> chains;
    for (const GroupMemberSettings& member : settings.members)
        chains.push_back(loadJobSettings(readJobText(member.jobPath)).chainText);
    const std::shared_ptr<void> lv2 = holdLv2Hosting(chains);

    GroupRun run;
    run.groupView = groupView;
    openMembers(run, settings);
    std::vector<std::uint8_t*> memberViews;
    for (const auto& m : run.members)
        if (m->serving)
            memberViews.push_back(m->member.serving->view);

    const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint32_t threads = std::min<std::uint32_t>(settings.threads != 0 ? settings.threads : cores,
                                                          static_cast<std::uint32_t>(run.members.size()));
    wordRef(groupView, GroupWord::ready).store(1, std::memory_order_seq_cst);
    writeDiagnosticLine(lines::formatGroupReady({run.members.size(), memberViews.size(), threads}));

    int exitCode = exitNormal;
    HeartbeatThread heartbeat;
    std::vector<std::thread> pool;
    if (!startGroupHeartbeat(heartbeat, memberViews, groupView, parentPid != 0 ? &parent.watch : nullptr,
                             &run.parentGone)) {
        writeDiagnosticLine("[TarvoGroup] cannot start heartbeat thread");
        exitCode = exitNoHeartbeat;
    } else {
        try {
            for (std::uint32_t t = 1; t < threads; ++t)
                pool.emplace_back(poolThread, std::ref(run));
        } catch (const std::system_error&) {
            writeDiagnosticFormat("[TarvoGroup] %zu threads of %u started", pool.size() + 1, threads);
        }
        for (const auto& m : run.members)
            if (m->serving)
                resetLoopStats(m->member.serving->stats, steadyNanos());
        serveGroup(run, settings, parentPid, parent.watch, !pool.empty());
    }

    wordRef(groupView, GroupWord::ready).store(0, std::memory_order_seq_cst);
    for (auto& m : run.members)
        stopServing(m->member);
    stopStandIn(run.standIn);
    wakeSharedWord(wordAddress(groupView, GroupWord::completion));
    run.quitting.store(true, std::memory_order_release);
    word(run.passWord).fetch_add(1, std::memory_order_acq_rel);
    wakeLocalWord(&run.passWord);
    for (std::thread& thread : pool)
        thread.join();
    joinHeartbeat(heartbeat);
    for (auto it = run.members.rbegin(); it != run.members.rend(); ++it)
        closeMember((*it)->member);
    for (auto& m : run.members) {
        if (!m->member.serving)
            continue;
        const SpeakingFor speaking(*m);
        writeDiagnosticFormat("[TarvoLoop] exit processed=%llu",
                              static_cast<unsigned long long>(m->member.serving->stats.procBlocks));
    }
    writeDiagnosticFormat("[TarvoGroup] exit passes=%u", wordRef(groupView, GroupWord::passes).load());
    for (auto it = run.members.rbegin(); it != run.members.rend(); ++it)
        destroyMemberEngine((*it)->member);
    return exitCode;
}

}  // namespace tarvo
