// Parameter changes while serving, at the frame they are meant for: each
// slot keeps its changes in order until the block that holds their frame,
// which then runs in pieces cut at those frames, each change handed to the
// plug-in at the start of its piece. Beside the automation it resembles.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {

struct EngineState;

// Changes one slot may hold before their frame comes: as many as the
// control block's ring carries, so that every change an engine could send
// for the blocks in flight fits (one a frame for each of four parameters).
constexpr std::uint32_t pendingChangesPerSlot = 4096;

struct PendingChange {
    std::uint64_t at = 0;  // the frame, in the slot's own stream since prepare
    std::uint32_t index = 0;
    float value = 0.0f;
};

// What the engine keeps of a slot's parameters while serving.
struct SlotParameters {
    std::vector<PendingChange> pending;  // a ring of pendingChangesPerSlot, allocated at prepare
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    std::vector<float> reported;         // each parameter's value as last told (collectParameterValues)
};

// Sets up one SlotParameters per slot for the plug-ins just loaded, and
// gives them every value changed while serving before (kept across a new
// format), ahead of their first block.
void prepareLiveParameters(EngineState& state);

// True when a change of some slot falls inside frames [from, from + length)
// of its stream, not at the first one: the block must run in pieces.
bool changesInsideBlock(const EngineState& state, std::uint64_t from, std::uint32_t length);

// Hands slot `slot`'s plug-in every change due by frame `upTo` of its stream
// (the automation of that parameter then holds off until its next
// breakpoint); `seconds` is the chain's time at that frame.
void applyDueChanges(EngineState& state, std::size_t slot, std::uint64_t upTo, double seconds);

// The next change of the slot after frame `from`, before `end`; else `end`.
std::uint64_t nextChangeFrame(const EngineState& state, std::size_t slot, std::uint64_t from, std::uint64_t end);

// Runs one block of `length` frames (at most the prepared block size),
// starting at frame `from` since prepare, through the plug-ins one by one,
// each cut where its changes fall. Allocates nothing.
void processInPieces(EngineState& state, std::uint64_t from, std::uint32_t length, double seconds);

}  // namespace tarvo
