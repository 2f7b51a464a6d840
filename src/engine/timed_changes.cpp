/*
 * Delivers parameter changes to plug-ins at exact frames. queueParameterChange converts a frame of
 * the coming call into one of the slot's own stream and files it in that slot's ring, in frame
 * order. changesInsideBlock tells whether a block has to be cut; processInPieces then runs the
 * slots one after another, calling applyDueChanges before each piece and nextChangeFrame to find
 * where it stops. prepareLiveParameters has to run first, since it sizes the rings and value lists
 * the others index. Values handed over are also kept in liveValues, which survives a new prepare;
 * changes still waiting in a ring do not.
 */
#include "engine/timed_changes.h"

#include "engine/engine_state.h"
#include "engine/tarvo_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

juce::AudioProcessor* slotProcessor(const EngineState& state, std::size_t slot)
{
    if (slot >= state.slotNodes.size() || state.slotNodes[slot] == nullptr)
        return nullptr;
    return state.slotNodes[slot]->getProcessor();
}

// Only valid while slot.count is above 0; an empty ring still holds old entries.
const PendingChange& front(const SlotParameters& slot)
{
    return slot.pending[slot.head];
}

// The automation of a parameter the engine has just set leaves it alone
// until the job's next breakpoint after `seconds`; past the last one, for good.
void holdAutomation(EngineState& state, const juce::AudioProcessorParameter* parameter, double seconds)
{
    for (AutomationLane& lane : state.lanes) {
        if (lane.parameter != parameter)
            continue;
        // Breakpoints are in the job's time, which reaches this plug-in delaySeconds late. With
        // points at 1, 2 and 4 s, a delay of 0.5 s and a change at 2.2 s, the lane stands at 1.7 s
        // and is held until 2 s. The search stops at the first later point, so it relies on points
        // in time order.
        const double laneSeconds = seconds - lane.delaySeconds;
        lane.heldUntil = std::numeric_limits<double>::infinity();
        lane.lastSent = -1.0f;  // sent again once the hold ends
        for (const AutomationPoint& point : lane.points) {
            if (point.seconds > laneSeconds) {
                lane.heldUntil = point.seconds;
                break;
            }
        }
    }
}

// Checks neither slot nor index: queueParameterChange has refused changes for an empty slot or an
// unknown parameter before they can get here.
void setLiveValue(EngineState& state, std::size_t slot, std::uint32_t index, float value, double seconds)
{
    juce::AudioProcessor* processor = slotProcessor(state, slot);
    juce::AudioProcessorParameter* parameter = processor->getParameters()[static_cast<int>(index)];
    parameter->setValue(value);
    state.liveValues[slot][index] = value;
    state.parameters[slot].reported[index] = value;  // told the engine when it was queued
    if (!state.lanes.empty())
        holdAutomation(state, parameter, seconds);
}

}  // namespace

// Sums the slots ahead, not the slot itself: latencies 64, 0, 128 give 64 for slot 2. A negative
// latency counts as 0, as the unsigned cast would turn it into a huge delay.
std::uint64_t latencyBefore(const EngineState& state, std::size_t slot)
{
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < slot && i < state.latencies.size(); ++i)
        before += static_cast<std::uint64_t>(std::max(0, state.latencies[i]));
    return before;
}

void prepareLiveParameters(EngineState& state)
{
    // Clearing drops changes still queued, whose frames were counted from the previous prepare.
    // liveValues is only resized, so its values remain.
    state.parameters.clear();
    state.parameters.resize(state.slots.size());
    state.liveValues.resize(state.slots.size());
    std::size_t widest = 1;
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        juce::AudioProcessor* processor = slotProcessor(state, i);
        if (processor == nullptr)
            continue;
        const auto& parameters = processor->getParameters();
        const std::size_t count = static_cast<std::size_t>(parameters.size());
        SlotParameters& slot = state.parameters[i];
        // The ring gets its full size here, so queueing never has to allocate.
        slot.pending.assign(pendingChangesPerSlot, PendingChange{});
        // Values set while serving under an earlier format hold again.
        std::vector<float>& live = state.liveValues[i];
        // NaN marks a parameter never set while serving; such a parameter keeps the value the
        // plug-in loaded with.
        live.resize(count, std::numeric_limits<float>::quiet_NaN());
        for (std::size_t p = 0; p < count; ++p)
            if (!std::isnan(live[p]))
                parameters[static_cast<int>(p)]->setValue(live[p]);
        // Read back after the live values are set, so that reporting starts from what the plug-in
        // really holds.
        slot.reported.resize(count);
        for (std::size_t p = 0; p < count; ++p)
            slot.reported[p] = parameters[static_cast<int>(p)]->getValue();
        widest = std::max<std::size_t>(
            widest, static_cast<std::size_t>(std::max(processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels())));
    }
    state.pieceBuffer.setSize(static_cast<int>(widest), std::max(1, state.preparedBlockSize), false, true, false);
}

// With 48000 frames since prepare, frame 10 and 64 frames of latency ahead of the slot, the change
// is due at 48074.
ChangeQueued queueParameterChange(TarvoEngine& engine, const ParameterChange& change)
{
    EngineState& state = *engine.state;
    const juce::AudioProcessor* processor = state.prepared ? slotProcessor(state, change.slot) : nullptr;
    // The range test is negated as a whole so that NaN, which fails both comparisons, is refused
    // too.
    if (processor == nullptr || change.index >= static_cast<std::uint32_t>(processor->getParameters().size())
        || !(change.value >= 0.0f && change.value <= 1.0f))
        return ChangeQueued::unusable;
    SlotParameters& slot = state.parameters[change.slot];
    if (slot.count == pendingChangesPerSlot)
        return ChangeQueued::full;
    // The input's frame reaches this plug-in as late as the plug-ins before
    // it delay it, as automation does.
    const std::uint64_t at = state.framesSincePrepare + change.frame + latencyBefore(state, change.slot);
    // Kept in frame order, whatever order the engine wrote them in; behind
    // those of the same frame, so that the one written last wins.
    std::uint32_t k = slot.count;
    // Later changes move back one place until the gap is right. Queueing 20 into 10, 20, 20, 30
    // moves only the 30, and the new one becomes fourth. The full check above guarantees the free
    // place this needs.
    for (; k > 0; --k) {
        const PendingChange& before = slot.pending[(slot.head + k - 1) % pendingChangesPerSlot];
        if (before.at <= at)
            break;
        slot.pending[(slot.head + k) % pendingChangesPerSlot] = before;
    }
    slot.pending[(slot.head + k) % pendingChangesPerSlot] = PendingChange{at, change.index, change.value};
    ++slot.count;
    return ChangeQueued::queued;
}

bool changesInsideBlock(const EngineState& state, std::uint64_t from, std::uint32_t length)
{
    for (const SlotParameters& slot : state.parameters) {
        for (std::uint32_t k = 0; k < slot.count; ++k) {
            const std::uint64_t at = slot.pending[(slot.head + k) % pendingChangesPerSlot].at;
            // A change at the first frame needs no cut. For 256 frames from 1000, changes at 1001
            // to 1255 count; 1000 and 1256 do not.
            if (at > from && at < from + length)
                return true;
        }
    }
    return false;
}

void applyDueChanges(EngineState& state, std::size_t slot, std::uint64_t upTo, double seconds)
{
    if (slot >= state.parameters.size())
        return;
    SlotParameters& parameters = state.parameters[slot];
    // Stopping at the first change not yet due is enough because the ring is in frame order.
    // Overdue changes go out here as well.
    while (parameters.count > 0 && front(parameters).at <= upTo) {
        const PendingChange& change = front(parameters);
        setLiveValue(state, slot, change.index, change.value, seconds);
        parameters.head = (parameters.head + 1) % pendingChangesPerSlot;
        --parameters.count;
    }
}

std::uint64_t nextChangeFrame(const EngineState& state, std::size_t slot, std::uint64_t from, std::uint64_t end)
{
    const SlotParameters& parameters = state.parameters[slot];
    std::uint64_t next = end;
    for (std::uint32_t k = 0; k < parameters.count; ++k) {
        const std::uint64_t at = parameters.pending[(parameters.head + k) % pendingChangesPerSlot].at;
        // Strictly after `from`, so each piece holds at least one frame and the loop in
        // processInPieces moves on.
        if (at > from && at < next)
            next = at;
    }
    return next;
}

// Each slot finishes the whole block before the next starts, so slots can be cut at different
// frames. A block of 256 from 1000 with changes at 1100 and 1200 runs as pieces of 100, 100 and 56
// frames.
void processInPieces(EngineState& state, std::uint64_t from, std::uint32_t length, double seconds)
{
    const double rate = static_cast<double>(state.preparedSampleRate);
    float* left = state.buffer.getWritePointer(0);
    float* right = state.buffer.getWritePointer(1);
    juce::AudioBuffer<float>& pieces = state.pieceBuffer;
    for (std::size_t i = 0; i < state.slotNodes.size(); ++i) {
        juce::AudioProcessor* processor = slotProcessor(state, i);
        if (processor == nullptr)
            continue;
        // As the graph feeds a node: its first two inputs get the chain's
        // two channels, any other input channel (a side chain) silence.
        const int inputs = processor->getTotalNumInputChannels();
        const int outputs = processor->getTotalNumOutputChannels();
        const int channels = std::max(1, std::max(inputs, outputs));
        for (int c = 0; c < channels; ++c) {
            if (c < 2 && c < inputs)
                juce::FloatVectorOperations::copy(pieces.getWritePointer(c), c == 0 ? left : right, static_cast<int>(length));
            else
                juce::FloatVectorOperations::clear(pieces.getWritePointer(c), static_cast<int>(length));
        }
        processor->setPlayHead(&state.playHead);
        std::uint64_t at = from;
        const std::uint64_t end = from + length;
        while (at < end) {
            const double pieceSeconds = seconds + static_cast<double>(at - from) / rate;
            // Changes due at `at` must go out before the next cut is sought, since that search
            // skips `at` itself.
            applyDueChanges(state, i, at, pieceSeconds);
            const std::uint64_t next = nextChangeFrame(state, i, at, end);
            moveTransport(state.playHead.transport, rate, pieceSeconds,
                          state.samplesBeforePrepare + static_cast<std::int64_t>(at));
            // Refers to the memory of `pieces` from this piece's offset, so the plug-in's output
            // lands in place for the copy after the loop.
            juce::AudioBuffer<float> piece(pieces.getArrayOfWritePointers(), channels, static_cast<int>(at - from),
                                           static_cast<int>(next - at));
            // As the graph gives it: the block's events of this piece, to a
            // plug-in with a MIDI input.
            state.midi.clear();
            if (processor->acceptsMidi())
                gatherMidi(state, state.midi, i, at, static_cast<std::uint32_t>(next - at));
            // A suspended plug-in gives silence for the piece, though its due changes have already
            // been set.
            if (processor->isSuspended())
                piece.clear();
            else
                processor->processBlock(piece, state.midi);
            // Drops whatever MIDI the plug-in wrote, so it does not reach the next slot.
            state.midi.clear();
            at = next;
        }
        // An output channel the plug-in does not have is silence after it,
        // as an unconnected one is in the graph.
        for (int c = 0; c < 2; ++c) {
            // The result overwrites the chain's channels, which the next slot reads as input. A
            // plug-in with one output leaves the right channel silent.
            float* to = c == 0 ? left : right;
            if (c < outputs)
                juce::FloatVectorOperations::copy(to, pieces.getReadPointer(c), static_cast<int>(length));
            else
                juce::FloatVectorOperations::clear(to, static_cast<int>(length));
        }
    }
}

}  // namespace tarvo
