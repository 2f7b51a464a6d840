// The engine's side of the control block (protocol/control_layout.h): made
// beside the audio block before the bridge starts, owned by one ControlBlock
// that unmaps it and removes its name on every path. Parameter changes go
// in from the audio thread without a lock; values come back; requests are
// asked and answered off the audio thread, one at a time.
#pragma once

#include "platform/named_mapping.h"
#include "protocol/control_layout.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo::client {

struct EngineBlock;

struct ControlBlock {
    NamedMapping mapping;  // NAME.ctl
    std::uint64_t valuesLost = 0;  // values written over before they were read

    ControlBlock() = default;
    ControlBlock(const ControlBlock&) = delete;
    ControlBlock& operator=(const ControlBlock&) = delete;
    ~ControlBlock();
};

// Creates and initialises "BLOCKNAME.ctl" (magic last). False when it cannot.
bool createControlBlock(ControlBlock& control, const std::string& audioBlockName);

// Unmaps it and removes its name. Safe to call twice.
void removeControlBlock(ControlBlock& control);

// True once the bridge serves it (an older bridge, or one that could not
// open it, never does: changes then go nowhere).
bool controlAttached(const ControlBlock& control);

// From one thread at a time (the audio thread): one change. False when the
// ring is full; the change is then refused and counted (refusedChanges).
bool sendChange(ControlBlock& control, const ParameterRecord& change);

std::uint32_t refusedChanges(const ControlBlock& control);
// Changes sendChange would take now (0 when the block is not made).
std::uint32_t changeRoom(const ControlBlock& control);
std::uint32_t ignoredChanges(const ControlBlock& control);  // by the bridge
std::uint32_t lateChanges(const ControlBlock& control);

// From one thread at a time: the next value the bridge told, if any.
bool nextValue(ControlBlock& control, ParameterRecord& value);

struct ControlReply {
    bool answered = false;  // false: no answer within the time given
    bool unserved = false;  // the bridge does not serve the control block: nothing was asked
    bool abandoned = false; // not answered: the caller's `abandon` was raised while it waited
    ControlAnswer status = ControlAnswer::done;
    std::uint32_t index = 0;
    float value = 0.0f;
    std::string text;
};

// Asks, wakes the bridge (which answers between two batches) and waits for
// the answer, `timeoutMs` at most, or until `abandon` (when given) is
// raised: a bridge being retired answers nothing more. One request at a
// time per block.
ControlReply askBridge(ControlBlock& control, EngineBlock& block, ControlRequest kind, std::uint32_t slot,
                       std::uint32_t index, const std::string& text, int timeoutMs,
                       const std::atomic<bool>* abandon = nullptr);

// One line for a reply that did not answer (or said no).
std::string describeReply(const ControlReply& reply);

}  // namespace tarvo::client
