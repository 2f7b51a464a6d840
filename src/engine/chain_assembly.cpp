// The slot loop of a graph build: find, create, restore and wire each plug-in.
#include "engine/engine_state.h"

#include "engine/bus_layout.h"
#include "engine/lv2_hosting.h"
#include "engine/plugin_file.h"
#include "engine/slot_settings.h"
#include "job/base64.h"
#include "job/diagnostic_line.h"

#include <cstdio>
#include <string>

namespace tarvo {

namespace {

using Graph = juce::AudioProcessorGraph;

// "[TarvoEngine] slot <i> <what>[<path>]": the path goes out with its full
// length, exactly as the job wrote it.
void writeSlotLine(std::size_t slotIndex, const char* what, const std::string* path = nullptr)
{
    std::string line = "[TarvoEngine] slot " + std::to_string(slotIndex) + " " + what;
    if (path != nullptr)
        line += *path;
    writeDiagnosticLine(line);
}

juce::MemoryBlock decodedPreset(const std::string& presetText)
{
    std::vector<std::uint8_t> bytes;
    if (!decodeBase64(presetText, bytes) || bytes.empty())
        return {};  // not a preset: the plug-in keeps its own default state
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

void restorePreset(juce::AudioPluginInstance& instance, const std::string& presetText, std::size_t slotIndex)
{
    const juce::MemoryBlock preset = decodedPreset(presetText);
    if (preset.isEmpty())
        return;
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    const bool applied = juce::VST3PluginFormat::setStateFromVSTPresetFile(&instance, preset);
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
    writeSlotLine(slotIndex, applied ? "preset applied" : "preset FAILED");
}

// An LV2 entry's "preset_b64": the state the host saved (see lv2_hosting.h).
void restoreLv2Preset(juce::AudioPluginInstance& instance, const std::string& uri, const std::string& presetText,
                      std::size_t slotIndex)
{
    const juce::MemoryBlock preset = decodedPreset(presetText);
    if (preset.isEmpty())
        return;
    writeSlotLine(slotIndex, restoreLv2State(instance, uri, preset) ? "preset applied" : "preset FAILED");
}

// An LV2 entry's "preset": one of the plug-in's own presets.
void applyNamedPreset(juce::AudioPluginInstance& instance, const std::string& uri, const std::string& name,
                      std::size_t slotIndex)
{
    if (applyLv2Preset(instance, uri, name))
        return;
    std::string shown = name;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    writeDiagnosticLine("[TarvoEngine] slot " + std::to_string(slotIndex) + " preset \"" + shown + "\": no such preset");
}

std::unique_ptr<juce::AudioPluginInstance> createVst3(const ChainSlot& slot, std::size_t i, double sampleRate,
                                                      int blockSize)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    // Relative paths are taken against the working directory.
    const juce::String path = juce::String::fromUTF8(slot.path.data(), static_cast<int>(slot.path.size()));
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
    format.findAllTypesForFile(found, vst3SearchPath(file));
    if (found.isEmpty()) {
        writeSlotLine(i, "no VST3 desc: ", &slot.path);
        return nullptr;
    }
    std::unique_ptr<juce::AudioPluginInstance> instance =
        format.createInstanceFromDescription(*found.getFirst(), sampleRate, blockSize);
    if (instance == nullptr) {
        writeSlotLine(i, "createInstance fail: ", &slot.path);
        return nullptr;
    }
    if (!slot.presetText.empty())
        restorePreset(*instance, slot.presetText, i);
    return instance;
}

// "no LV2 plugin (why): <path>" when there is none such, "createInstance
// fail (why): <path>" when it would not load.
std::unique_ptr<juce::AudioPluginInstance> createLv2(EngineState& state, const ChainSlot& slot, std::size_t i,
                                                     double sampleRate, int blockSize)
{
    Lv2Created created = createLv2Plugin(state.lv2, slot.path, slot.uri, sampleRate, blockSize);
    if (created.instance == nullptr) {
        const std::string what = (created.found ? "createInstance fail (" : "no LV2 plugin (") + created.problem + "): ";
        writeSlotLine(i, what.c_str(), &slot.path);
        return nullptr;
    }
    if (!slot.presetName.empty())
        applyNamedPreset(*created.instance, created.uri, slot.presetName, i);
    if (!slot.presetText.empty())
        restoreLv2Preset(*created.instance, created.uri, slot.presetText, i);
    return std::move(created.instance);
}

// The LV2 slots that load, and the bundles among them named by path.
bool lv2Slots(const std::vector<ChainSlot>& slots, std::vector<std::string>& bundles)
{
    bool any = false;
    for (const ChainSlot& slot : slots)
        if (slot.kind == "lv2" && !slot.bypass && !slot.path.empty()) {
            any = true;
            if (!isLv2PluginUri(slot.path))
                bundles.push_back(slot.path);
        }
    return any;
}

}  // namespace

std::shared_ptr<void> holdLv2Hosting(const std::vector<std::string>& chainTexts)
{
    std::vector<std::string> bundles;
    bool any = false;
    for (const std::string& text : chainTexts)
        any = lv2Slots(parseChainSlots(text), bundles) || any;
    if (!any)
        return nullptr;
    Lv2Hosting hosting;
    makeLv2Hosting(hosting, bundles);
    return hosting.data;
}

void assembleChain(EngineState& state, double sampleRate, int blockSize, Graph::Node::Ptr midiInput,
                   Graph::Node::Ptr& chainTail)
{
    // Before the chain's first plug-in, with every bundle it names by path.
    std::vector<std::string> bundles;
    if (lv2Slots(state.slots, bundles))
        makeLv2Hosting(state.lv2, bundles);
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        const ChainSlot& slot = state.slots[i];
        if (slot.bypass || !isLoadableKind(slot.kind) || slot.path.empty())
            continue;

        std::unique_ptr<juce::AudioPluginInstance> instance =
            slot.kind == "lv2" ? createLv2(state, slot, i, sampleRate, blockSize)
                               : createVst3(slot, i, sampleRate, blockSize);
        if (instance == nullptr)
            continue;

        applySlotSettings(*instance, slot, i, state.lanes);
        enableEveryBus(*instance);

        SlotHost& host = state.hosts[i];
        host.component = holdVst3Component(*instance);
        host.watch = std::make_unique<LatencyWatch>();
        instance->addListener(host.watch.get());

        Graph::Node::Ptr node = state.graph->addNode(std::move(instance), {}, Graph::UpdateKind::sync);
        state.slotNodes[i] = node;
        // An instrument has no input to take the chain's audio: the graph
        // refuses those connections, and what comes before it is not heard.
        for (int channel = 0; channel < 2; ++channel)
            state.graph->addConnection({{chainTail->nodeID, channel}, {node->nodeID, channel}},
                                      Graph::UpdateKind::sync);
        if (node->getProcessor()->acceptsMidi())
            state.graph->addConnection({{midiInput->nodeID, Graph::midiChannelIndex}, {node->nodeID, Graph::midiChannelIndex}},
                                      Graph::UpdateKind::sync);
        chainTail = node;
    }
}

}  // namespace tarvo
