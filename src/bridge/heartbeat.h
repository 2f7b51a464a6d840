// The heartbeat word tells the engine the bridge lives. (The parent watch,
// the other way round, is the platform's ProcessWatch.)
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarvo {

// Joined when it goes, on every path: stop it first (`ready` to 0), or the
// join waits for that.
struct HeartbeatThread {
    std::thread thread;

    HeartbeatThread() = default;
    HeartbeatThread(const HeartbeatThread&) = delete;
    HeartbeatThread& operator=(const HeartbeatThread&) = delete;
    ~HeartbeatThread();
};

// Starts the thread that increments `heartbeat` every 100 ms while `running`
// is non-zero and `ready` is 1. False when the system refuses a thread.
bool startHeartbeat(HeartbeatThread& heartbeat, std::uint8_t* view);

// What a heartbeat thread that watches the parent tells the loop.
struct ParentFlags {
    std::atomic<bool> gone{false};          // the parent has ended
    std::atomic<bool> notWatching{false};   // the thread has stopped: ask the system
};

// The same, for an engine that opted in to the wake-ups, whose bridge sleeps
// long while idle: between beats the thread waits on the parent's end
// instead of sleeping, and when the parent is gone it raises `flags.gone`
// and wakes the loop at once (the inWrite word, and `wakeEvent` on
// Windows), which then notices.
bool startHeartbeatWatchingParent(HeartbeatThread& heartbeat, std::uint8_t* view, const ProcessWatch& parent,
                                  std::intptr_t wakeEvent, ParentFlags* flags);

// A group bridge's: beats every member block whose `ready` is 1, while the
// group block's `running` is non-zero and its `ready` is 1. With a parent
// to watch it waits on the parent's end between beats and, once the parent
// is gone, raises `parentGone` and wakes the group's doorbell so that the
// loop notices at once.
bool startGroupHeartbeat(HeartbeatThread& heartbeat, std::vector<std::uint8_t*> memberViews, std::uint8_t* groupView,
                         const ProcessWatch* parent, std::atomic<bool>* parentGone);

// Waits for the thread; it ends within one 100 ms period once `ready` is 0.
void joinHeartbeat(HeartbeatThread& heartbeat);

}  // namespace tarvo
