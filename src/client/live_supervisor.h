// The live chain's supervisor, on a thread of its own: it starts bridges,
// publishes them to the audio thread, watches them (a crash, an exit, no
// output while blocks are pending, a heartbeat that stopped), retires them
// once the audio thread cannot hold them any more, and starts the next one
// within its restart budget.
#pragma once

#include "client/live_status.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::client {

struct EngineBlock;
struct LiveChain;
struct LiveOptions;

// At most `maxRestarts` restarts in any `windowNanos`; and a bridge that
// never gets ready (a plug-in that hangs while loading takes the whole
// ready timeout, longer than the window) is started at most `maxRestarts`
// times more in a row.
struct RestartBudget {
    int maxRestarts = 3;
    std::int64_t windowNanos = 10'000'000'000;
    std::vector<std::int64_t> recent;  // when the restarts in the window were made
    int startsNotReady = 0;            // in a row, since the last bridge that got ready
};

// True (and counted) when a restart at `now` stays within the budget.
bool takeRestart(RestartBudget& budget, std::int64_t now);

// A start's outcome, for the count of starts in a row that never got ready.
void countStart(RestartBudget& budget, bool gotReady);

// Why the budget is spent, for the line that says the chain gave up
// (`what`: "restarts" or "restarts of its group").
std::string budgetSpent(const RestartBudget& budget, const char* what);

// Tells the chain's engine (LiveOptions::onEvent), on the calling thread.
void tell(LiveChain& chain, LiveEvent::Kind kind, std::string text);

// What a serving bridge's block shows over time: output owed and not
// coming, and the heartbeat (the rule for a single bridge and for each
// member of a group alike).
struct BlockWatch {
    std::uint32_t outWrite = 0;
    std::int64_t outputSeen = 0;
    std::uint32_t heartbeat = 0;
    std::int64_t beatSeen = 0;
};

// A watch that starts now.
BlockWatch freshWatch();

// Looks at the block at `now`; true with `text` when no output came for
// `hangTimeoutMs` while blocks were pending, or the heartbeat stopped for
// `heartbeatTimeoutMs`.
bool blockStuck(BlockWatch& watch, const EngineBlock& block, std::int64_t now, const LiveOptions& options,
                std::string& text);

// 1, 2, ... for every session any supervisor publishes, in order.
std::uint64_t nextLiveGeneration();

// The supervisor thread's body: returns once chain.stopping is set.
void superviseLiveChain(LiveChain& chain);

}  // namespace tarvo::client
