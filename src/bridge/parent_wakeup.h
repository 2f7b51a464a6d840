// For an engine that opted in to the wake-ups the loop sleeps up to 50 ms
// while no input comes; a dead engine must still be noticed at once. This
// thread waits for the parent's end and then wakes the loop the way the
// engine would (the inWrite word, and on Windows the input event).
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <thread>

namespace tarvo {

struct ParentWakeupThread {
    std::thread thread;
};

// Starts the thread; it runs while `ready` is 1. False when the system
// refuses a thread (the loop then notices the parent at its next pass).
bool startParentWakeup(ParentWakeupThread& wakeup, std::uint8_t* view, const ProcessWatch& parent,
                       std::intptr_t wakeEvent);

// Waits for the thread; it ends within 100 ms once `ready` is 0.
void joinParentWakeup(ParentWakeupThread& wakeup);

}  // namespace tarvo
