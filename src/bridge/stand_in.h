// A thread that serves a loop's blocks while the loop's own thread is away
// answering a request of the engine's: a plug-in may take seconds to give
// its state, and meanwhile the engine's blocks, and a group's other
// members', keep coming back. The loop's thread stays the one that talks
// to the plug-ins as a host's main thread does (their state, their
// parameters' texts, a new format); the stand-in only runs batches, as a
// host's audio thread does beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace tarvo {

// How long the stand-in serves for the loop's thread, at the most, per
// request: longer than a client waits for an answer (5 s), so that a slow
// state is served through; a request that never ends stops the blocks
// after it, and the engine then sees a hung bridge, as it would have
// without the stand-in.
constexpr std::int64_t standInLimitNanos = 10'000'000'000;

struct StandIn {
    // One serving step: a batch if one is pending, else a wait of 1 ms at
    // the most. Set by the loop before the first request.
    std::function<void()> serveStep;
    std::atomic<std::int64_t> leftAt{0};  // when the loop's thread went away (steadyNanos)
    std::thread thread;
    bool started = false;
    bool refused = false;            // the system refused the thread: requests are answered in place
    std::uint32_t away = 0;          // 1 while the loop's thread is away (waited on, this process only)
    std::uint32_t inStep = 0;        // 1 while the stand-in is inside a step
    std::atomic<bool> quitting{false};

    StandIn() = default;
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn();  // stopStandIn
};

// The loop's thread is going away: the stand-in serves from now on (started
// on first use). False when there is no stand-in, and the loop's thread
// answers in place as before.
bool leaveServing(StandIn& standIn);

// Back: returns once the stand-in is out of its step, and the loop's thread
// alone serves again.
void returnToServing(StandIn& standIn);

// Ends and joins the thread, if one was started.
void stopStandIn(StandIn& standIn);

}  // namespace tarvo
