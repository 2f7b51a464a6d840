/// @file
/// What a live chain tells about itself: its state, its counters and the
/// events its supervisor reports. Read with readLiveStatus (live_chain.h)
/// from any thread, without a lock.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::client {

/// Where a live chain stands.
enum class LiveState : std::uint32_t {
    starting,  ///< No bridge is ready yet: the fallback plays.
    wet,       ///< A bridge serves: the chain's output plays.
    fallback,  ///< The bridge is gone (crash, hang, exit, format change) and another starts.
    failed,    ///< It gave up after its restarts: the fallback plays for good.
    refused,   ///< The engine's latest call was not a whole number of blocks: it got silence.
};

/// "starting", "wet", "fallback", "failed" or "refused".
const char* liveStateName(LiveState state);

/// Something that happened to a live chain, told to LiveOptions::onEvent on
/// the chain's supervisor thread (never the audio thread).
struct LiveEvent {
    /// What happened.
    enum Kind {
        wet,            ///< A bridge got ready and serves.
        crashed,        ///< The bridge died of a fault.
        hung,           ///< The bridge stopped answering.
        exited,         ///< The bridge ended on its own.
        failedToStart,  ///< A bridge did not get ready.
        restarting,     ///< A fresh bridge is being started.
        gaveUp,         ///< Too many restarts: the fallback plays for good.
        formatChanged,  ///< A format change asked for is being taken up (the text gives it).
        movedOut,       ///< A crash or a hang moved the chain out of its shared bridge into one of its own.
    };
    Kind kind = wet;   ///< What happened.
    std::string text;  ///< One line: what happened, with the crash line where there is one.
};

/// "wet", "crashed", "hung", "exited", "failed to start", "restarting",
/// "gave up", "format changed" or "moved out of its group".
const char* liveEventName(LiveEvent::Kind kind);

/// A snapshot of a live chain's state and counters.
struct LiveStatus {
    LiveState state = LiveState::starting;  ///< Where the chain stands.
    std::uint64_t blocks = 0;          ///< Blocks given back to the engine.
    std::uint64_t deadlineMisses = 0;  ///< Blocks sent whose output missed the deadline.
    std::uint64_t fallbackBlocks = 0;  ///< Blocks given as fallback.
    std::uint64_t unheardBlocks = 0;   ///< Input blocks a serving bridge never got (it was far behind).
    std::uint32_t restarts = 0;        ///< Bridges started after the first.
    std::int64_t latency = 0;          ///< The latency the engine hears, in samples.
    std::uint32_t bridgePid = 0;       ///< The process serving the chain now; 0 while none does.
    std::uint32_t sharing = 0;         ///< Chains that process serves, this one included.
    bool movedOut = false;             ///< A crash or a hang moved it out of its shared bridge.
    std::uint32_t servedRate = 0;      ///< The serving bridge's rate; 0 while none serves.
    std::uint32_t servedBlockSize = 0; ///< The serving bridge's block size; 0 while none serves.
    std::string lastCrashLine;         ///< The last `[CRASH]` line, whole; empty if none.
};

}  // namespace tarvo::client
