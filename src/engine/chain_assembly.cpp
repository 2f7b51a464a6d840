// The slot loop of a graph build: find, create, restore and wire each plug-in.
#include "engine/engine_state.h"

#include "engine/bus_layout.h"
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

bool isVst3Kind(const std::string& kind)
{
    return kind == "vst3" || kind == "vst";
}

void restorePreset(juce::AudioPluginInstance& instance, const std::string& presetText, std::size_t slotIndex)
{
    std::vector<std::uint8_t> bytes;
    if (!decodeBase64(presetText, bytes) || bytes.empty())
        return;  // not a preset: the plug-in keeps its own default state
    const juce::MemoryBlock preset(bytes.data(), bytes.size());
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    const bool applied = juce::VST3PluginFormat::setStateFromVSTPresetFile(&instance, preset);
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
    writeSlotLine(slotIndex, applied ? "preset applied" : "preset FAILED");
}

}  // namespace

void assembleChain(EngineState& state, double sampleRate, int blockSize, Graph::Node::Ptr& chainTail)
{
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        const ChainSlot& slot = state.slots[i];
        if (slot.bypass || !isVst3Kind(slot.kind) || slot.path.empty())
            continue;

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        // Relative paths are taken against the working directory.
        const juce::String path = juce::String::fromUTF8(slot.path.data(), static_cast<int>(slot.path.size()));
        const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
        format.findAllTypesForFile(found, vst3SearchPath(file));
        if (found.isEmpty()) {
            writeSlotLine(i, "no VST3 desc: ", &slot.path);
            continue;
        }

        std::unique_ptr<juce::AudioPluginInstance> instance =
            format.createInstanceFromDescription(*found.getFirst(), sampleRate, blockSize);
        if (instance == nullptr) {
            writeSlotLine(i, "createInstance fail: ", &slot.path);
            continue;
        }

        if (!slot.presetText.empty())
            restorePreset(*instance, slot.presetText, i);
        applySlotSettings(*instance, slot, i, state.lanes);
        enableEveryBus(*instance);

        SlotHost& host = state.hosts[i];
        host.component = holdVst3Component(*instance);
        host.watch = std::make_unique<LatencyWatch>();
        instance->addListener(host.watch.get());

        Graph::Node::Ptr node = state.graph->addNode(std::move(instance), {}, Graph::UpdateKind::sync);
        state.slotNodes[i] = node;
        for (int channel = 0; channel < 2; ++channel)
            state.graph->addConnection({{chainTail->nodeID, channel}, {node->nodeID, channel}},
                                      Graph::UpdateKind::sync);
        chainTail = node;
    }
}

}  // namespace tarvo
