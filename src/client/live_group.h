// Chains of a rack that share one bridge process (a group bridge, see
// group_session.h), watched by one supervisor thread of the group's: it
// starts the group, publishes each member's session to its chain, watches
// the process and every member's blocks, and when the process crashes or
// hangs it retires every member (each plays its own fallback), moves the
// chain whose plug-in was at fault into a bridge of its own (its own
// supervisor from then on), and restarts the rest of the group without it,
// within the group's restart budget. Each chain's status stays its own.
#pragma once

#include "client/detail/live_chain.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarvo::client {

struct LiveGroup {
    std::vector<LiveChain*> members;  // in rack order; a chain moved out leaves the list
    std::vector<std::size_t> tracks;  // each member's track number (1, 2, ...), for what it tells
    std::uint32_t threads = 0;        // the bridge's pool; 0: one per core
    std::atomic<bool> stopping{false};
    std::thread supervisor;

    LiveGroup() = default;
    LiveGroup(const LiveGroup&) = delete;
    LiveGroup& operator=(const LiveGroup&) = delete;
    ~LiveGroup();  // stops and joins the supervisor, which ends the group bridge
};

// Starts the group's supervisor; the members' chains must be open without
// a supervisor of their own, and outlive the group.
void startLiveGroup(LiveGroup& group);

}  // namespace tarvo::client
