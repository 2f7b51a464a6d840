/*
 * Runs the thread that keeps incrementing the heartbeat word in shared memory, either for one
 * block or for a group's member blocks. The thread has no stop call of its own: it looks at
 * `running` and `ready` between beats and ends when they say so, so a join returns only after one
 * of them has changed. When given a parent process, it spends the pause between beats waiting on
 * that process, and passes its end to the loop through an atomic flag and a wake-up.
 */
#include "bridge/heartbeat.h"

#include "bridge/shared_block.h"
#include "platform/platform.h"
#include "protocol/block_signals.h"
#include "protocol/group_layout.h"
#include "protocol/word_access.h"

#include <system_error>

namespace tarvo {

namespace {

constexpr std::int64_t beatNanos = 100000000;

// Between beats: a plain sleep, or with a parent to watch a wait on its
// end, which wakes the loop (once) the moment it comes.
struct BeatWait {
    const ProcessWatch* parent = nullptr;
    std::intptr_t wakeEvent = -1;
    ParentFlags* flags = nullptr;  // for the loop, which asks them instead of the system
    bool parentGone = false;
};

void waitForNextBeat(std::uint8_t* view, BeatWait& wait)
{
    // Once the end has been seen, the wait would return at once every time and the thread would
    // spin, so it goes back to plain sleeping.
    if (wait.parent == nullptr || wait.parentGone) {
        sleepMilliseconds(100);
        return;
    }
    const std::int64_t next = steadyNanos() + beatNanos;
    if (waitForProcessEnd(*wait.parent, next)) {
        wait.parentGone = true;
        // Raised before the wake-up, so that the woken loop finds the flag already set.
        if (wait.flags != nullptr)
            wait.flags->gone.store(true, std::memory_order_release);
        wakeBlockWord(view, HeaderWord::inWrite, wait.wakeEvent);
        // The wait was cut short: a parent that ends 30 ms into the pause leaves 70 ms to sleep,
        // which keeps the beat at its usual pace.
        sleepUntil(next);
    }
}

void beatUntilStopped(std::uint8_t* view, BeatWait& wait)
{
    if (loadWord(view, HeaderWord::running) == 0)
        return;
    while (loadWord(view, HeaderWord::ready) == 1) {
        // A separate load and store, not an atomic add: a second thread beating the same block
        // would lose counts.
        storeWord(view, HeaderWord::heartbeat, loadWord(view, HeaderWord::heartbeat) + 1);
        waitForNextBeat(view, wait);
        if (loadWord(view, HeaderWord::running) == 0)
            return;
    }
}

void beat(std::uint8_t* view, BeatWait wait)
{
    CrashStack crashStack = enterCrashStack();
    beatUntilStopped(view, wait);
    if (wait.flags != nullptr)
        wait.flags->notWatching.store(true, std::memory_order_release);
    leaveCrashStack(crashStack);
}

bool startBeating(HeartbeatThread& heartbeat, std::uint8_t* view, BeatWait wait)
{
    // std::thread reports a refused thread by throwing; that stops here.
    try {
        heartbeat.thread = std::thread(beat, view, wait);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void beatGroup(std::vector<std::uint8_t*> memberViews, std::uint8_t* groupView, const ProcessWatch* parent,
               std::atomic<bool>* goneFlag)
{
    CrashStack crashStack = enterCrashStack();
    // Having no parent is treated as a parent already reported, so `parent` is never dereferenced
    // when null.
    bool parentGone = parent == nullptr;
    auto going = [groupView] {
        return wordRef(groupView, GroupWord::running).load(std::memory_order_relaxed) != 0
               && wordRef(groupView, GroupWord::ready).load(std::memory_order_relaxed) == 1;
    };
    while (going()) {
        for (std::uint8_t* view : memberViews)
            if (loadWord(view, HeaderWord::ready) == 1)
                storeWord(view, HeaderWord::heartbeat, loadWord(view, HeaderWord::heartbeat) + 1);
        const std::int64_t next = steadyNanos() + beatNanos;
        if (!parentGone && waitForProcessEnd(*parent, next)) {
            parentGone = true;
            if (goneFlag != nullptr)
                goneFlag->store(true, std::memory_order_relaxed);
            wakeSharedWord(wordAddress(groupView, GroupWord::doorbell));
        }
        sleepUntil(next);
    }
    leaveCrashStack(crashStack);
}

}  // namespace

bool startGroupHeartbeat(HeartbeatThread& heartbeat, std::vector<std::uint8_t*> memberViews, std::uint8_t* groupView,
                         const ProcessWatch* parent, std::atomic<bool>* parentGone)
{
    try {
        heartbeat.thread = std::thread(beatGroup, std::move(memberViews), groupView, parent, parentGone);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool startHeartbeat(HeartbeatThread& heartbeat, std::uint8_t* view)
{
    return startBeating(heartbeat, view, BeatWait{});
}

bool startHeartbeatWatchingParent(HeartbeatThread& heartbeat, std::uint8_t* view, const ProcessWatch& parent,
                                  std::intptr_t wakeEvent, ParentFlags* flags)
{
    // Only the pointers are copied into the thread, so `parent` and a non-null `flags` must
    // outlive it.
    return startBeating(heartbeat, view, BeatWait{&parent, wakeEvent, flags, false});
}

HeartbeatThread::~HeartbeatThread()
{
    joinHeartbeat(*this);
}

void joinHeartbeat(HeartbeatThread& heartbeat)
{
    // False for a thread that never started or was already joined, so an explicit join followed by
    // the destructor's is fine.
    if (heartbeat.thread.joinable())
        heartbeat.thread.join();
}

}  // namespace tarvo
