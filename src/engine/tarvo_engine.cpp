#include "engine/tarvo_engine.h"

#include "engine/lv2_hosting.h"
#include "engine/slot_settings.h"

#include "engine/engine_state.h"
#include "job/diagnostic_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarvo {

using Graph = juce::AudioProcessorGraph;

TarvoEngine::TarvoEngine() = default;
TarvoEngine::TarvoEngine(TarvoEngine&&) noexcept = default;
TarvoEngine& TarvoEngine::operator=(TarvoEngine&&) noexcept = default;
TarvoEngine::~TarvoEngine() = default;

TarvoEngine createEngine()
{
    TarvoEngine engine;
    engine.state = std::make_unique<EngineState>();
    engine.state->midiEvents.resize(midiEventsPerCall);
    engine.state->heldMidi.resize(heldMidiCapacity);
    return engine;
}

void setChain(TarvoEngine& engine, std::string_view chainText)
{
    // The list's old capacity is kept; the graph is not touched until the
    // next build.
    engine.state->slots.clear();
    ChainParse parsed = parseChain(chainText);
    // An empty text is the job without fx_chain, which the loop reports.
    if (!parsed.validJson && !chainText.empty()) {
        writeDiagnosticFormat("[TarvoEngine] fx_chain is not valid JSON (byte %zu of the array: %s): no plug-in loaded",
                              parsed.errorOffset, parsed.error);
    }
    for (ChainSlot& slot : parsed.slots)
        engine.state->slots.push_back(std::move(slot));
}

void setHostSettings(TarvoEngine& engine, const HostSettings& settings)
{
    engine.state->hostSettings = settings;
    setTransportSettings(engine.state->playHead.transport, settings);
}

void release(TarvoEngine& engine)
{
    EngineState& state = *engine.state;
    state.lanes.clear();  // before the plug-ins whose parameters they point at
    for (std::size_t i = 0; i < state.slotNodes.size() && i < state.hosts.size(); ++i)
        if (state.slotNodes[i] != nullptr && state.hosts[i].watch != nullptr)
            state.slotNodes[i]->getProcessor()->removeListener(state.hosts[i].watch.get());
    if (state.prepared) {
        state.secondsBeforePrepare += static_cast<double>(state.framesSincePrepare) / state.preparedSampleRate;
        state.framesSincePrepare = 0;
        state.heldMidiCount = 0;  // events not yet heard go with the plug-ins, as changes do
        std::fill(state.midiTaken.begin(), state.midiTaken.end(), 0);
        state.graph->releaseResources();
        state.graph->clear(Graph::UpdateKind::sync);
        state.prepared = false;
        state.preparedSampleRate = 0;
        state.preparedBlockSize = 0;
    }
    state.slotNodes.clear();
    state.parameters.clear();  // changes not yet due go with the plug-ins; the values set stay
    if (!state.hosts.empty()) {
        // The old graph takes the plug-ins with it; only then go their
        // components, last of all.
        state.graph = std::make_unique<Graph>();
        state.hosts.clear();
    }
    state.latencies.assign(state.slots.size(), 0);
    state.graphLatency = 0;
    state.anyPlugin = false;
}

void settleLatencies(EngineState& state)
{
    // The plug-ins run in series, so the chain's latency is their sum; the
    // graph's own figure was taken when it was built, before they were active.
    std::int64_t total = 0;
    for (const std::int32_t latency : state.latencies)
        total += latency;
    state.graphLatency = static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    for (AutomationLane& lane : state.lanes) {
        std::int64_t before = 0;
        for (std::size_t i = 0; i < lane.slot && i < state.latencies.size(); ++i)
            before += state.latencies[i];
        lane.delaySeconds = static_cast<double>(before) / state.preparedSampleRate;
    }
}

void prepare(TarvoEngine& engine, std::uint32_t sampleRate, std::int32_t blockSize)
{
    EngineState& state = *engine.state;
    if (state.prepared && sampleRate == state.preparedSampleRate && blockSize == state.preparedBlockSize)
        return;

    release(engine);

    // JUCE and plug-ins divide by these; such a format is not served at all.
    if (sampleRate == 0 || blockSize < 1)
        return;

    state.preparedSampleRate = sampleRate;
    state.preparedBlockSize = blockSize;
    state.samplesBeforePrepare = std::llround(state.secondsBeforePrepare * sampleRate);
    const double rate = static_cast<double>(sampleRate);
    // The largest batch the bridge hands over is four blocks.
    const int maxFrames = static_cast<int>(std::min<std::int64_t>(4 * std::int64_t{blockSize}, std::numeric_limits<int>::max()));

    // The I/O nodes take their channel counts from the graph as they are
    // added, so the graph's layout comes first.
    state.graph->setPlayConfigDetails(2, 2, rate, blockSize);
    Graph::Node::Ptr inputNode = state.graph->addNode(
        std::make_unique<Graph::AudioGraphIOProcessor>(Graph::AudioGraphIOProcessor::audioInputNode),
        {}, Graph::UpdateKind::sync);
    Graph::Node::Ptr outputNode = state.graph->addNode(
        std::make_unique<Graph::AudioGraphIOProcessor>(Graph::AudioGraphIOProcessor::audioOutputNode),
        {}, Graph::UpdateKind::sync);

    state.slotNodes.assign(state.slots.size(), nullptr);
    state.hosts.clear();
    state.hosts.resize(state.slots.size());
    state.latencies.assign(state.slots.size(), 0);

    Graph::Node::Ptr midiInput = state.graph->addNode(
        std::make_unique<Graph::AudioGraphIOProcessor>(Graph::AudioGraphIOProcessor::midiInputNode),
        {}, Graph::UpdateKind::sync);

    Graph::Node::Ptr chainTail = inputNode;
    assembleChain(state, rate, blockSize, midiInput, chainTail);

    for (int channel = 0; channel < 2; ++channel)
        state.graph->addConnection({{chainTail->nodeID, channel}, {outputNode->nodeID, channel}},
                                  Graph::UpdateKind::sync);

    // Before the plug-ins are set up, so that they are set up for the mode
    // they will run in.
    state.graph->setNonRealtime(state.hostSettings.offline);
    state.graph->setPlayHead(&state.playHead);
    state.graph->prepareToPlay(rate, maxFrames);
    state.buffer.setSize(2, maxFrames, false, false, true);
    // Every event held, three bytes each with the buffer's own header, fits
    // without growing.
    state.midi.ensureSize(heldMidiCapacity * 16);
    state.midiTaken.assign(state.slotNodes.size(), 0);

    // What the plug-ins said while they were set up is in the latencies read
    // below; only what the job's settings change may need a restart.
    for (SlotHost& host : state.hosts)
        if (host.watch != nullptr)
            host.watch->changed.store(false, std::memory_order_relaxed);
    prepareLiveParameters(state);
    sendSettingsBeforeServing(state);
    state.anyPlugin = false;
    for (std::size_t i = 0; i < state.slotNodes.size(); ++i) {
        if (state.slotNodes[i] != nullptr) {
            restartIfLatencyChanged(state, i);
            state.latencies[i] = activeLatency(state, i);
            state.anyPlugin = true;
        }
    }
    settleLatencies(state);
    state.prepared = true;
}

bool queueMidiEvent(TarvoEngine& engine, const MidiEventAt& event)
{
    EngineState& state = *engine.state;
    if (state.midiCount == state.midiEvents.size() || event.size < 1 || event.size > 3)
        return false;
    state.midiEvents[state.midiCount++] = event;
    return true;
}

void process(TarvoEngine& engine, float* left, float* right, std::uint32_t frames)
{
    EngineState& state = *engine.state;
    // With no plug-in in it the graph only copies its input to its output:
    // the arrays already hold that.
    if (!state.prepared || frames == 0 || !state.anyPlugin) {
        state.midiCount = 0;
        return;
    }
    const int n = static_cast<int>(frames);
    holdCallMidi(state, state.framesSincePrepare, frames);
    // One buffer of events serves the graph's MIDI input only while every
    // plug-in with a MIDI input takes them at the same delay.
    const bool midiApart = state.heldMidiCount > 0 && midiDelaysDiffer(state);
    const std::size_t midiSlot = firstMidiSlot(state);

    // JUCE 7.0.5's graph gives its output buffer a new allocation whenever a
    // call's frame count differs from the one before, and the bridge's
    // batches hold one to four blocks. Run the graph one prepared block at a
    // time: every call has the same size, so serving never allocates however
    // the batches vary. The plug-ins see the same samples in the same order.
    // Automation is sent at each of those block boundaries.
    const int step = state.preparedBlockSize;
    for (int at = 0; at < n; at += step) {
        const int length = std::min(step, n - at);
        const double seconds =
            state.secondsBeforePrepare + static_cast<double>(state.framesSincePrepare) / state.preparedSampleRate;
        const std::uint64_t from = state.framesSincePrepare;
        if (!state.lanes.empty())
            applyAutomation(state.lanes, seconds);
        moveTransport(state.playHead.transport, state.preparedSampleRate, seconds,
                      state.samplesBeforePrepare + static_cast<std::int64_t>(from));
        state.framesSincePrepare += static_cast<std::uint64_t>(length);
        // Within the prepared capacity this only changes the length.
        state.buffer.setSize(2, length, false, false, true);
        state.buffer.copyFrom(0, 0, left + at, length);
        state.buffer.copyFrom(1, 0, right + at, length);
        // A change due inside the block cuts it there. The graph would take
        // a new allocation for every piece of another length, so such a
        // block runs through the plug-ins one by one instead, as the graph
        // would run them; so does one whose MIDI reaches plug-ins at
        // different delays.
        if (midiApart || changesInsideBlock(state, from, static_cast<std::uint32_t>(length))) {
            processInPieces(state, from, static_cast<std::uint32_t>(length), seconds);
        } else {
            for (std::size_t i = 0; i < state.parameters.size(); ++i)
                if (state.parameters[i].count > 0)
                    applyDueChanges(state, i, from, seconds);
            state.midi.clear();
            gatherMidi(state, state.midi, midiSlot, from, static_cast<std::uint32_t>(length));
            shareMidiProgress(state, midiSlot);
            state.graph->processBlock(state.buffer, state.midi);
        }
        state.midi.clear();
        dropDeliveredMidi(state);
        juce::FloatVectorOperations::copy(left + at, state.buffer.getReadPointer(0), length);
        juce::FloatVectorOperations::copy(right + at, state.buffer.getReadPointer(1), length);
    }
}

std::int32_t totalLatency(const TarvoEngine& engine)
{
    return engine.state->prepared ? engine.state->graphLatency : 0;
}

std::vector<std::int32_t> slotLatencies(const TarvoEngine& engine)
{
    return engine.state->latencies;
}

void destroyEngine(TarvoEngine& engine)
{
    if (!engine.state)
        return;
    release(engine);
    engine.state.reset();
}

}  // namespace tarvo
