// What a rack holds: its chains, the group bridges that serve them, and
// the doorbells rung in a call. Not installed: an engine reaches a rack
// through client/live_rack.h.
#pragma once

#include "client/detail/live_chain.h"
#include "client/live_group.h"
#include "client/live_rack.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo::client {

// A group's doorbell rung in the current call, and until when the call
// waits for it (the audio thread's).
struct RungGroup {
    std::uint8_t* view = nullptr;
    std::uint32_t rung = 0;
    std::int64_t deadline = 0;
    bool wait = false;  // a synchronous member wants this period's output
};

struct LiveRack {
    std::vector<LiveChainHandle> chains;  // one per track, in order
    // Declared after the chains, so they go first: a group's supervisor
    // ends its bridge before its members' chains are closed.
    std::vector<std::unique_ptr<LiveGroup>> groups;
    std::vector<RungGroup> rung;  // room for one per chain, kept from call to call

    LiveRack() = default;
    LiveRack(const LiveRack&) = delete;
    LiveRack& operator=(const LiveRack&) = delete;
    // Every chain and group is told to stop first, so that their bridges
    // stop side by side; then each is closed. Close a rack only once the
    // engine no longer calls processRack.
    ~LiveRack();
};

}  // namespace tarvo::client
