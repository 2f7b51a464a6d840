// Parameters of a live chain moved while it plays. The engine's audio thread
// sets a parameter for a frame of its next call, without a lock; every value
// it sets is kept, so that a fresh bridge after a crash or a hang gets them
// all before its first block and the chain comes back as it was, not as the
// job was. Off the audio thread: parameters found by name and values read
// from the plug-in's own units, the latest value of each (for a UI), and the
// job saved with the plug-ins' states.
#pragma once

#include "client/live_chain.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

struct LiveChain;
struct LiveSession;
struct LiveCall;

// Parameters a chain keeps for restarts (liveChangesPerCall: live_chain.h).
constexpr std::uint32_t keptParameterCapacity = 4096;

struct CallChange {
    std::uint32_t slot = 0;
    std::uint32_t index = 0;
    float value = 0.0f;
    std::uint32_t frame = 0;  // of the next call
    std::uint32_t order = 0;  // set in this order within the call
};

// Parameters with their latest value: an open-address table with one
// writer (the audio thread for the values set, the supervisor for those
// shown), read by anyone without a lock.
struct KeptParameters {
    std::unique_ptr<std::atomic<std::uint64_t>[]> keys;  // (slot << 32 | index) + 1; 0: free
    std::unique_ptr<std::atomic<float>[]> values;
    std::atomic<std::uint32_t> notKept{0};  // set while the table was full: not restored after a restart
};

struct LiveParameters {
    KeptParameters kept;
    // The audio thread's own.
    std::vector<CallChange> pending;   // for the next call, liveChangesPerCall of room
    std::uint32_t pendingCount = 0;
    std::uint64_t restoredGeneration = 0;  // the session that got the kept values
    std::atomic<std::uint64_t> refused{0};  // changes that could not be carried
    // The latest value of each parameter as the bridge told it (the
    // supervisor's thread writes, any other reads): in a map, and in a
    // table the audio thread reads too.
    std::mutex shownMutex;
    std::map<std::uint64_t, float> shown;
    KeptParameters shownNow;
};

void setUpLiveParameters(LiveParameters& parameters);

// postLive's part: the call's changes to the bridge, each to its block, and
// to a fresh bridge first every value kept. Never allocates or waits.
void sendCallChanges(LiveChain& chain, LiveSession* live, const LiveCall& call);

// The supervisor's part: takes the values the bridge told.
void takeShownValues(LiveChain& chain, LiveSession& live);

// ---- off the audio thread ------------------------------------------------

// The values the engine has set, for a restart (slot << 32 | index → value).
std::vector<std::pair<std::uint64_t, float>> keptParameterValues(const LiveChain& chain);

// setParameter, liveParameterValue, findLiveParameter, liveValueForText,
// readLiveParameter and saveJob: live_chain.h.

}  // namespace tarvo::client
