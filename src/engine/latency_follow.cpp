// Latencies read from active plug-ins, and followed when a plug-in changes
// its own while serving (see latency_watch.h).
#include "engine/engine_state.h"
#include "engine/lv2_hosting.h"
#include "engine/slot_settings.h"
#include "engine/tarvo_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

std::int32_t activeLatency(EngineState& state, std::size_t slot)
{
    juce::AudioProcessor& processor = *state.slotNodes[slot]->getProcessor();
    SlotHost& host = state.hosts[slot];
    const std::optional<std::int32_t> asked = vst3Latency(host.component);
    const std::int32_t latency = std::max(0, asked.value_or(processor.getLatencySamples()));
    if (host.watch != nullptr)
        host.watch->ignoring = true;
    processor.setLatencySamples(latency);
    if (host.watch != nullptr)
        host.watch->ignoring = false;
    return latency;
}

bool restartIfLatencyChanged(EngineState& state, std::size_t slot)
{
    LatencyWatch* watch = state.hosts[slot].watch.get();
    // A plain load first: this runs after every batch, and almost never finds one.
    if (watch == nullptr || !watch->changed.load(std::memory_order_relaxed)
        || !watch->changed.exchange(false, std::memory_order_relaxed))
        return false;
    // Processing off, inactive, then set up, active and processing again for
    // the same format: the cycle after which the format lets a host take the
    // new latency.
    juce::AudioProcessor& processor = *state.slotNodes[slot]->getProcessor();
    const int maxFrames = static_cast<int>(
        std::min<std::int64_t>(4 * std::int64_t{state.preparedBlockSize}, std::numeric_limits<int>::max()));
    watch->ignoring = true;
    processor.releaseResources();
    processor.prepareToPlay(static_cast<double>(state.preparedSampleRate), maxFrames);
    watch->ignoring = false;
    watch->changed.store(false, std::memory_order_relaxed);
    return true;
}

namespace {

// The job's values and those set while serving under an earlier format,
// again. Only those: a plug-in's program parameter sent again would load
// its program over them (zam-plugins' do).
void sendValuesAgain(EngineState& state, std::size_t slot, juce::AudioPluginInstance& instance)
{
    setSlotParametersAgain(instance, state.slots[slot]);
    const auto& parameters = instance.getParameters();
    const std::vector<float>& live = state.liveValues[slot];
    for (std::size_t p = 0; p < live.size() && p < static_cast<std::size_t>(parameters.size()); ++p)
        if (!std::isnan(live[p]))
            parameters[static_cast<int>(p)]->setValue(live[p]);
}

}  // namespace

void sendSettingsBeforeServing(EngineState& state)
{
    if (!state.lanes.empty())
        applyAutomation(state.lanes, 0.0);
    juce::MidiBuffer noMidi;
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        if (state.slotNodes[i] == nullptr)
            continue;
        const ChainSlot& slot = state.slots[i];
        auto& instance = static_cast<juce::AudioPluginInstance&>(*state.slotNodes[i]->getProcessor());
        // An LV2 plug-in gives its latency from its latency port, which it
        // writes only when it runs.
        const bool lv2 = isLv2Instance(instance);
        if (slot.parameters.empty() && slot.automation.empty() && !lv2)
            continue;
        if (lv2)
            sendValuesAgain(state, i, instance);  // its prepare started again from its ports
        const int channels = std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
        juce::AudioBuffer<float> noFrames(std::max(channels, 1), 0);
        instance.processBlock(noFrames, noMidi);
        // Some plug-ins (DPF's) take no parameter in a call of no frames:
        // the values go again with the first block.
        sendValuesAgain(state, i, instance);
    }
    for (AutomationLane& lane : state.lanes)
        lane.lastSent = -1.0f;
}

std::vector<LatencyChange> followLatencyChanges(TarvoEngine& engine)
{
    EngineState& state = *engine.state;
    std::vector<LatencyChange> changes;
    if (!state.prepared)
        return changes;
    for (std::size_t i = 0; i < state.hosts.size(); ++i) {
        if (!restartIfLatencyChanged(state, i))
            continue;
        const std::int32_t latency = activeLatency(state, i);
        if (latency != state.latencies[i]) {
            changes.push_back(LatencyChange{i, state.latencies[i], latency});
            state.latencies[i] = latency;
        }
    }
    if (!changes.empty())
        settleLatencies(state);
    return changes;
}

}  // namespace tarvo
