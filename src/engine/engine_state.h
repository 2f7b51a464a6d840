// The effect engine's state, shared by the engine and its chain assembly.
#pragma once

#include "engine/automation.h"
#include "job/chain_slots.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <vector>

namespace tarvo {

struct EngineState {
    juce::AudioProcessorGraph graph;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;  // stays empty: no MIDI in, MIDI out dropped
    std::uint32_t preparedSampleRate = 0;
    std::int32_t preparedBlockSize = 0;
    bool prepared = false;
    std::vector<ChainSlot> slots;
    std::vector<juce::AudioProcessorGraph::Node::Ptr> slotNodes;
    std::vector<std::int32_t> latencies;
    std::int32_t graphLatency = 0;
    bool anyPlugin = false;  // a node of some slot is in the graph
    std::vector<AutomationLane> lanes;  // the chain's automated parameters, while prepared
    // The clock of automation: seconds served under earlier formats, plus
    // the frames served since the last prepare.
    double secondsBeforePrepare = 0.0;
    std::uint64_t framesSincePrepare = 0;
};

// Loads, restores and wires every usable slot in order behind `chainTail`,
// which ends as the last node added (or stays where it was).
void assembleChain(EngineState& state, double sampleRate, int blockSize,
                   juce::AudioProcessorGraph::Node::Ptr& chainTail);

}  // namespace tarvo
