/*
 * Turns a chain's atomic status words into a snapshot that other threads can read without a lock,
 * and gives states and events their names. The numeric words are loaded one by one, so a snapshot
 * may mix values from slightly different moments. The crash line is too long for one atomic load,
 * so storeCrashLine and readLiveStatus guard it with a sequence number that is odd during a write.
 */
#include "client/live_status_words.h"

#include <algorithm>
#include <cstring>

namespace tarvo::client {

const char* liveStateName(LiveState state)
{
    switch (state) {
    case LiveState::starting: return "starting";
    case LiveState::wet: return "wet";
    case LiveState::fallback: return "fallback";
    case LiveState::failed: return "failed";
    case LiveState::refused: return "refused";
    }
    // Reached by a value outside the enum, which is possible because readLiveStatus casts a raw
    // integer.
    return "?";
}

const char* liveEventName(LiveEvent::Kind kind)
{
    switch (kind) {
    case LiveEvent::wet: return "wet";
    case LiveEvent::crashed: return "crashed";
    case LiveEvent::hung: return "hung";
    case LiveEvent::exited: return "exited";
    case LiveEvent::failedToStart: return "failed to start";
    case LiveEvent::restarting: return "restarting";
    case LiveEvent::gaveUp: return "gave up";
    case LiveEvent::formatChanged: return "format changed";
    case LiveEvent::movedOut: return "moved out of its group";
    }
    return "?";
}

LiveStatus readLiveStatus(const LiveStatusWords& words)
{
    LiveStatus status;
    status.state = static_cast<LiveState>(words.state.load(std::memory_order_relaxed));
    // Whatever the bridge does, output that is not the chain's is never "wet".
    if (words.callRefused.load(std::memory_order_relaxed) != 0)
        status.state = LiveState::refused;
    status.blocks = words.blocks.load(std::memory_order_relaxed);
    status.deadlineMisses = words.deadlineMisses.load(std::memory_order_relaxed);
    status.fallbackBlocks = words.fallbackBlocks.load(std::memory_order_relaxed);
    status.unheardBlocks = words.unheardBlocks.load(std::memory_order_relaxed);
    status.restarts = words.restarts.load(std::memory_order_relaxed);
    status.latency = words.latency.load(std::memory_order_relaxed);
    status.bridgePid = words.bridgePid.load(std::memory_order_relaxed);
    status.sharing = words.sharing.load(std::memory_order_relaxed);
    status.movedOut = words.movedOut.load(std::memory_order_relaxed) != 0;
    status.servedRate = words.servedRate.load(std::memory_order_relaxed);
    status.servedBlockSize = words.servedBlockSize.load(std::memory_order_relaxed);
    char line[crashLineCapacity];
    // Retries until the same even number is seen before and after the copy. If it was 4 before and
    // a write begins, the second load gives 5 or 6, and the copy is dropped.
    for (;;) {
        const std::uint32_t before = words.crashSequence.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            // Loaded as atomics because a write may overlap the copy; the const_cast is there for
            // atomic_ref and nothing is written through it.
            for (std::size_t i = 0; i < crashLineCapacity; ++i)
                line[i] = std::atomic_ref<char>(const_cast<char&>(words.crashLine[i])).load(std::memory_order_relaxed);
            // Keeps the character loads ahead of the second look at the sequence; without it a
            // torn line could pass as whole.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (words.crashSequence.load(std::memory_order_relaxed) == before)
                break;
        }
    }
    line[crashLineCapacity - 1] = '\0';
    status.lastCrashLine = line;
    return status;
}

void setLiveState(LiveStatusWords& words, LiveState state)
{
    words.state.store(static_cast<std::uint32_t>(state), std::memory_order_relaxed);
}

void storeCrashLine(LiveStatusWords& words, const std::string& line)
{
    // A plain load and stores, not an atomic increment, so calls for the same words must not
    // overlap.
    const std::uint32_t sequence = words.crashSequence.load(std::memory_order_relaxed);
    words.crashSequence.store(sequence + 1, std::memory_order_relaxed);
    // Orders the odd number before the characters: a reader that picked up a new character then
    // finds the sequence changed.
    std::atomic_thread_fence(std::memory_order_release);
    // A longer line is cut to leave room for the terminator. The loop fills the rest with zeros,
    // so no tail of an earlier line remains.
    const std::size_t length = std::min(line.size(), crashLineCapacity - 1);
    for (std::size_t i = 0; i < crashLineCapacity; ++i)
        std::atomic_ref<char>(words.crashLine[i]).store(i < length ? line[i] : '\0', std::memory_order_relaxed);
    words.crashSequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace tarvo::client
