// What a loop holds for its whole life besides its members, each behind an
// owner that lets go of it on every path out of the loop, in the reverse
// order of the declarations: the watch of the engine's process, and the
// timers raised for the loop's waits.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace tarvo {

// The watch of the engine's process; none for a parent of 0 (no parent).
struct WatchedParent {
    ProcessWatch watch;

    explicit WatchedParent(std::uint32_t parentPid) : watch(parentPid != 0 ? watchProcess(parentPid) : ProcessWatch{}) {}
    ~WatchedParent() { stopWatching(watch); }
    WatchedParent(const WatchedParent&) = delete;
    WatchedParent& operator=(const WatchedParent&) = delete;
};

// Timers that end when they are due, for as long as the loop runs.
struct RaisedTimers {
    TimerSetting setting;

    RaisedTimers() : setting(raiseTimerResolution()) {}
    ~RaisedTimers() { restoreTimerResolution(setting); }
    RaisedTimers(const RaisedTimers&) = delete;
    RaisedTimers& operator=(const RaisedTimers&) = delete;
};

}  // namespace tarvo
