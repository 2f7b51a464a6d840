// The effect engine's state, shared by the engine and its chain assembly.
#pragma once

#include "engine/automation.h"
#include "engine/tarvo_engine.h"
#include "engine/latency_watch.h"
#include "engine/lv2_hosting.h"
#include "engine/midi_delivery.h"
#include "engine/timed_changes.h"
#include "engine/play_head.h"
#include "engine/vst3_component.h"
#include "job/chain_slots.h"
#include "job/host_settings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo {

// What the engine keeps beside a slot's node while it is prepared.
struct SlotHost {
    Vst3Component component;              // released only after the plug-in (see vst3_component.h)
    std::unique_ptr<LatencyWatch> watch;  // listens to the plug-in while it is in the graph
};

struct EngineState {
    // Declared before the graph so that they outlive its plug-ins, whatever
    // the order they are torn down in.
    std::vector<SlotHost> hosts;  // one per slot while prepared (empty for a slot without node)
    Lv2Hosting lv2;               // made at the first LV2 slot; kept across builds
    ChainPlayHead playHead;
    // Made anew at every release: JUCE's graph keeps its last rendering
    // sequence, and with it every plug-in, until the graph itself goes.
    std::unique_ptr<juce::AudioProcessorGraph> graph = std::make_unique<juce::AudioProcessorGraph>();
    juce::AudioBuffer<float> buffer;
    // MIDI: the events queued for the next process call (queueMidiEvent),
    // those held at their frames until every plug-in with a MIDI input has
    // had them, how far into the input each slot's plug-in has had them
    // (midi_delivery.h), and what one plug-in call is handed (the graph's
    // input, or a piece's). MIDI the plug-ins give out is dropped. Room for
    // all of it is made with the engine and before serving.
    std::vector<MidiEventAt> midiEvents;
    std::size_t midiCount = 0;
    std::vector<HeldMidi> heldMidi;
    std::size_t heldMidiCount = 0;
    std::vector<std::uint64_t> midiTaken;
    juce::MidiBuffer midi;
    std::uint32_t preparedSampleRate = 0;
    std::int32_t preparedBlockSize = 0;
    bool prepared = false;
    std::vector<ChainSlot> slots;
    std::vector<juce::AudioProcessorGraph::Node::Ptr> slotNodes;
    std::vector<std::int32_t> latencies;
    std::int32_t graphLatency = 0;
    bool anyPlugin = false;  // a node of some slot is in the graph
    std::vector<AutomationLane> lanes;  // the chain's automated parameters, while prepared
    HostSettings hostSettings;
    // The clock of automation: seconds served under earlier formats, plus
    // the frames served since the last prepare.
    double secondsBeforePrepare = 0.0;
    std::int64_t samplesBeforePrepare = 0;  // the same time, at the prepared rate (the play head's)
    std::uint64_t framesSincePrepare = 0;
    // Parameters moved while serving: one entry per slot while prepared,
    // and each parameter's value as last set while serving (NaN: never),
    // kept across a new format like the slots themselves.
    std::vector<SlotParameters> parameters;
    std::vector<std::vector<float>> liveValues;
    juce::AudioBuffer<float> pieceBuffer;  // a block run in pieces passes each plug-in through it
};

// The latency of the slots before slot `slot`: how late the chain's input
// reaches its plug-in.
std::uint64_t latencyBefore(const EngineState& state, std::size_t slot);

// The latency slot i's plug-in gives now that it is active; the instance
// is told the same, so that JUCE's figure agrees.
std::int32_t activeLatency(EngineState& state, std::size_t slot);

// Slot `slot`'s plug-in deactivated and activated again when it said that its
// latency changed (then true); see latency_watch.h.
bool restartIfLatencyChanged(EngineState& state, std::size_t slot);

// The job's parameter values and automation's first values, handed to the
// plug-ins that have some in a call of no frames (the format's way to pass
// parameters outside of audio), so that a plug-in whose latency depends on
// them says so before its latency is read, not after the first block.
void sendSettingsBeforeServing(EngineState& state);

// The chain's latency, and each automation lane's delay, from `latencies`.
void settleLatencies(EngineState& state);

// Loads, restores and wires every usable slot in order behind `chainTail`,
// which ends as the last node added (or stays where it was); every slot
// with a MIDI input gets the graph's MIDI input `midiInput`.
void assembleChain(EngineState& state, double sampleRate, int blockSize, juce::AudioProcessorGraph::Node::Ptr midiInput,
                   juce::AudioProcessorGraph::Node::Ptr& chainTail);

}  // namespace tarvo
