// The chain as it plays, written as a job file: what an engine saves with
// its session, and what renders the same offline.
#include "engine/engine_state.h"
#include "engine/plugin_preset.h"
#include "engine/tarvo_engine.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/prettywriter.h>

namespace tarvo {

namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// The value goes out by its length, so a NUL inside it does not cut it short; the key must end in
// NUL.
void text(Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// An empty result means there is no state to save, either because the processor is not a hosted
// plug-in or because it gave none; writeSlot treats both alike.
std::string presetOf(juce::AudioProcessor& processor)
{
    auto* instance = dynamic_cast<juce::AudioPluginInstance*>(&processor);
    return instance != nullptr ? presetBase64Of(*instance) : std::string();
}

// `loaded` is null for a slot that has no plug-in in the graph, and the slot is then written from
// the job's own values.
void writeSlot(Writer& writer, const ChainSlot& slot, juce::AudioProcessor* loaded)
{
    writer.StartObject();
    text(writer, "type", slot.kind);
    text(writer, "path", slot.path);
    const std::string state = loaded != nullptr ? presetOf(*loaded) : std::string();
    // The state the plug-in has now wins over the preset text the job came with, which stays as
    // the fallback so that a slot that did not load keeps its preset.
    text(writer, "preset_b64", state.empty() ? slot.presetText : state);
    writer.Key("bypass");
    writer.Bool(slot.bypass);
    // A loaded plug-in's state holds its parameters; one that did not load
    // keeps what the job asked of it.
    if ((loaded == nullptr || state.empty()) && !slot.parameters.empty()) {
        writer.Key("parameters");
        writer.StartObject();
        for (const ParameterSetting& setting : slot.parameters)
            if (setting.usable)
                text(writer, setting.name.c_str(), setting.value);
        writer.EndObject();
    }
    // Lanes are written whether or not the plug-in loaded. A point at 1.5 seconds with value 0.25
    // becomes [1.5, 0.25] in its lane's array, and a lane marked unusable is left out.
    if (!slot.automation.empty()) {
        writer.Key("automation");
        writer.StartObject();
        for (const ParameterAutomation& lane : slot.automation) {
            if (!lane.usable)
                continue;
            writer.Key(lane.name.data(), static_cast<rapidjson::SizeType>(lane.name.size()));
            writer.StartArray();
            for (const AutomationPoint& point : lane.points) {
                writer.StartArray();
                writer.Double(point.seconds);
                writer.Double(point.value);
                writer.EndArray();
            }
            writer.EndArray();
        }
        writer.EndObject();
    }
    writer.EndObject();
}

}  // namespace

// The rate and block size written are the caller's, not those the engine is prepared with.
std::string chainStateJob(TarvoEngine& engine, std::int32_t jobSampleRate, std::int32_t jobBlockSize)
{
    const EngineState& state = *engine.state;
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.SetIndent(' ', 2);
    writer.StartObject();
    writer.Key("sample_rate");
    writer.Int(jobSampleRate);
    writer.Key("block_size");
    writer.Int(jobBlockSize);
    writer.Key("fx_chain");
    writer.StartArray();
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        // A node counts only while the engine is prepared; bypassed slots and failed loads have a
        // null one.
        juce::AudioProcessor* loaded =
            state.prepared && i < state.slotNodes.size() && state.slotNodes[i] != nullptr ? state.slotNodes[i]->getProcessor()
                                                                                           : nullptr;
        writeSlot(writer, state.slots[i], loaded);
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace tarvo
