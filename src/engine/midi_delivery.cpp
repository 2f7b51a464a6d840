#include "engine/midi_delivery.h"

#include "engine/engine_state.h"
#include "engine/tarvo_engine.h"

#include <algorithm>

namespace tarvo {

namespace {

bool takesMidi(const EngineState& state, std::size_t slot)
{
    const juce::AudioProcessorGraph::Node::Ptr& node = state.slotNodes[slot];
    return node != nullptr && node->getProcessor()->acceptsMidi();
}

std::uint64_t latestMidiDelay(const EngineState& state)
{
    std::uint64_t latest = 0;
    for (std::size_t i = 0; i < state.slotNodes.size(); ++i)
        if (takesMidi(state, i))
            latest = std::max(latest, latencyBefore(state, i));
    return latest;
}

}  // namespace

void holdCallMidi(EngineState& state, std::uint64_t callStart, std::uint32_t frames)
{
    for (std::size_t i = 0; i < state.midiCount; ++i) {
        const MidiEventAt& event = state.midiEvents[i];
        if (state.heldMidiCount == state.heldMidi.size())
            break;
        HeldMidi& held = state.heldMidi[state.heldMidiCount++];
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

std::uint64_t firstMidiDelay(const EngineState& state)
{
    for (std::size_t i = 0; i < state.slotNodes.size(); ++i)
        if (takesMidi(state, i))
            return latencyBefore(state, i);
    return 0;
}

void gatherMidi(const EngineState& state, juce::MidiBuffer& into, std::uint64_t delay, std::uint64_t from,
                std::uint32_t length)
{
    // In the order they were queued; the buffer keeps that order among
    // events of one frame.
    for (std::size_t i = 0; i < state.heldMidiCount; ++i) {
        const HeldMidi& held = state.heldMidi[i];
        const std::uint64_t at = held.at + delay;
        if (at >= from && at < from + length)
            into.addEvent(held.bytes, held.size, static_cast<int>(at - from));
    }
}

void dropDeliveredMidi(EngineState& state, std::uint64_t upTo)
{
    if (state.heldMidiCount == 0)
        return;
    const std::uint64_t latest = latestMidiDelay(state);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < state.heldMidiCount; ++i)
        if (state.heldMidi[i].at + latest >= upTo)
            state.heldMidi[kept++] = state.heldMidi[i];
    state.heldMidiCount = kept;
}

}  // namespace tarvo
