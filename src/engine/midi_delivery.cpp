/*
 * Holds incoming MIDI events in one fixed array, in arrival order and stamped with absolute input
 * frames, while each slot's entry in midiTaken marks the input frame up to which it has taken
 * them. The engine's process call first moves its queue in here, then gathers events block by
 * block and drops the delivered ones after each block. Dropping comes last because it goes by the
 * marks that gathering moves.
 */
#include "engine/midi_delivery.h"

#include "engine/engine_state.h"
#include "engine/tarvo_engine.h"

#include <algorithm>
#include <limits>

namespace tarvo {

namespace {

bool takesMidi(const EngineState& state, std::size_t slot)
{
    const juce::AudioProcessorGraph::Node::Ptr& node = state.slotNodes[slot];
    return node != nullptr && node->getProcessor()->acceptsMidi();
}

}  // namespace

void holdCallMidi(EngineState& state, std::uint64_t callStart, std::uint32_t frames)
{
    for (std::size_t i = 0; i < state.midiCount; ++i) {
        const MidiEventAt& event = state.midiEvents[i];
        // Once the array is full, the call's remaining events are lost, as the queue is emptied
        // below either way.
        if (state.heldMidiCount == state.heldMidi.size())
            break;
        HeldMidi& held = state.heldMidi[state.heldMidiCount++];
        // Needs frames above zero, which process ensures. With callStart 1000 and 256 frames, an
        // event at frame 300 is held at 1255.
        held.at = callStart + std::min(event.frame, frames - 1);
        std::copy(event.bytes, event.bytes + 3, held.bytes);
        held.size = event.size;
    }
    state.midiCount = 0;
}

bool midiDelaysDiffer(const EngineState& state)
{
    bool seen = false;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < state.slotNodes.size(); ++i) {
        if (!takesMidi(state, i))
            continue;
        const std::uint64_t delay = latencyBefore(state, i);
        if (seen && delay != first)
            return true;
        seen = true;
        first = delay;
    }
    return false;
}

std::size_t firstMidiSlot(const EngineState& state)
{
    std::size_t slot = 0;
    while (slot < state.slotNodes.size() && !takesMidi(state, slot))
        ++slot;
    return slot;
}

void gatherMidi(EngineState& state, juce::MidiBuffer& into, std::size_t slot, std::uint64_t from, std::uint32_t length)
{
    if (slot >= state.midiTaken.size())
        return;
    // The input's frames [taken, end) reach this plug-in within the span.
    const std::uint64_t delay = latencyBefore(state, slot);
    // Keeps the unsigned subtraction below from wrapping while the delay still exceeds the stream
    // so far.
    if (from + length <= delay)
        return;
    // With from 512, length 256 and delay 600, end is 168; an event held at 100 is heard at 700,
    // offset 188 in the span.
    const std::uint64_t end = from + length - delay;
    std::uint64_t& taken = state.midiTaken[slot];
    if (end <= taken)
        return;
    // In the order they were queued; the buffer keeps that order among
    // events of one frame.
    for (std::size_t i = 0; i < state.heldMidiCount; ++i) {
        const HeldMidi& held = state.heldMidi[i];
        if (held.at < taken || held.at >= end)
            continue;
        const std::uint64_t heard = std::max(held.at + delay, from);
        into.addEvent(held.bytes, held.size, static_cast<int>(heard - from));
    }
    // Only moves forward, so a latency that grows gives no event twice.
    taken = end;
}

void shareMidiProgress(EngineState& state, std::size_t slot)
{
    if (slot >= state.midiTaken.size())
        return;
    for (std::size_t i = 0; i < state.midiTaken.size() && i < state.slotNodes.size(); ++i)
        if (i != slot && takesMidi(state, i))
            state.midiTaken[i] = state.midiTaken[slot];
}

void dropDeliveredMidi(EngineState& state)
{
    if (state.heldMidiCount == 0)
        return;
    std::uint64_t had = std::numeric_limits<std::uint64_t>::max();  // no plug-in takes them: all go
    for (std::size_t i = 0; i < state.slotNodes.size() && i < state.midiTaken.size(); ++i)
        if (takesMidi(state, i))
            had = std::min(had, state.midiTaken[i]);
    // Compacts in place: kept never passes i, so no unread event is overwritten and the order
    // stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < state.heldMidiCount; ++i)
        if (state.heldMidi[i].at >= had)
            state.heldMidi[kept++] = state.heldMidi[i];
    state.heldMidiCount = kept;
}

}  // namespace tarvo
