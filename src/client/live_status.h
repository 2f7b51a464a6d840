// What a live chain tells about itself, readable from any thread without a
// lock: counters and the state as atomics, the last crash line behind a
// sequence counter (the reader tries again while the supervisor writes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo::client {

enum class LiveState : std::uint32_t {
    starting,  // no bridge ready yet: the fallback plays
    wet,       // a bridge serves
    fallback,  // the bridge is gone (crash, hang, exit, format change) and another starts
    failed,    // gave up after its restarts: the fallback plays for good
    refused,   // the engine's latest call was not a whole number of blocks: it got silence
};

const char* liveStateName(LiveState state);

struct LiveEvent {
    enum Kind { wet, crashed, hung, exited, failedToStart, restarting, gaveUp, formatChanged, movedOut };
    Kind kind = wet;
    std::string text;  // one line: what happened, the crash line where there is one
};

const char* liveEventName(LiveEvent::Kind kind);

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

struct LiveStatus {
    LiveState state = LiveState::starting;
    std::uint64_t blocks = 0;
    std::uint64_t deadlineMisses = 0;
    std::uint64_t fallbackBlocks = 0;
    std::uint64_t unheardBlocks = 0;
    std::uint32_t restarts = 0;
    std::int64_t latency = 0;
    std::uint32_t bridgePid = 0;
    std::uint32_t sharing = 0;
    bool movedOut = false;
    std::uint32_t servedRate = 0;       // the serving bridge's format; 0 while none serves
    std::uint32_t servedBlockSize = 0;
    std::string lastCrashLine;
};

// A snapshot; the crash line is whole, never half written.
LiveStatus readLiveStatus(const LiveStatusWords& words);

// The supervisor's side (one writer).
void setLiveState(LiveStatusWords& words, LiveState state);
void storeCrashLine(LiveStatusWords& words, const std::string& line);

}  // namespace tarvo::client
