// A live chain's status as its threads write it: counters and the state as
// atomics, the last crash line behind a sequence counter (the reader tries
// again while the supervisor writes it). Not installed: an engine reads a
// LiveStatus snapshot (live_status.h).
#pragma once

#include "client/live_status.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::client {

constexpr std::size_t crashLineCapacity = 256;

struct LiveStatusWords {
    std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(LiveState::starting)};
    std::atomic<std::uint64_t> blocks{0};          // blocks given back to the engine
    std::atomic<std::uint64_t> deadlineMisses{0};  // blocks sent whose output missed the deadline
    std::atomic<std::uint64_t> fallbackBlocks{0};  // blocks given as fallback
    std::atomic<std::uint64_t> unheardBlocks{0};   // input blocks a serving bridge never got (it was far behind)
    std::atomic<std::uint32_t> restarts{0};
    std::atomic<std::int64_t> latency{0};          // as the engine hears it
    std::atomic<std::uint32_t> callRefused{0};     // 1 while the latest call was refused (the audio thread's)
    std::atomic<std::uint32_t> bridgePid{0};       // the process serving the chain now (0: none)
    std::atomic<std::uint32_t> sharing{0};         // chains that process serves, this one included
    std::atomic<std::uint32_t> movedOut{0};        // 1 once a crash or hang moved it out of its group
    std::atomic<std::uint32_t> servedRate{0};      // the format the serving bridge was started in (0: none)
    std::atomic<std::uint32_t> servedBlockSize{0};
    std::atomic<std::uint32_t> crashSequence{0};   // odd while the line is written
    char crashLine[crashLineCapacity] = {};
};

// A snapshot; the crash line is whole, never half written.
LiveStatus readLiveStatus(const LiveStatusWords& words);

// The supervisor's side (one writer).
void setLiveState(LiveStatusWords& words, LiveState state);
void storeCrashLine(LiveStatusWords& words, const std::string& line);

}  // namespace tarvo::client
