// What the engine side may ask of the chain's parameters while it plays:
// an index by name, a value from a text in the plug-in's units, a value as
// text, and the values that moved without a change of its own.
#include "engine/engine_state.h"
#include "engine/plugin_parameters.h"
#include "engine/tarvo_engine.h"

namespace tarvo {

namespace {

// Gives null for an unprepared engine, a slot out of range or without a node, or an index past the
// end: with 5 parameters, index 4 is the last that works. Callers turn null into an empty
// optional.
juce::AudioProcessorParameter* parameterAt(const EngineState& state, std::size_t slot, std::uint32_t index)
{
    if (!state.prepared || slot >= state.slotNodes.size() || state.slotNodes[slot] == nullptr)
        return nullptr;
    const auto& parameters = state.slotNodes[slot]->getProcessor()->getParameters();
    return index < static_cast<std::uint32_t>(parameters.size()) ? parameters[static_cast<int>(index)] : nullptr;
}

juce::String fromUtf8(const std::string& text)
{
    // Passing the length and decoding as UTF-8 keeps accented names intact; juce::String's plain
    // char constructor expects ASCII.
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

bool slotHasPlugin(const TarvoEngine& engine, std::size_t slot)
{
    const EngineState& state = *engine.state;
    return state.prepared && slot < state.slotNodes.size() && state.slotNodes[slot] != nullptr;
}

std::optional<std::uint32_t> parameterIndexNamed(TarvoEngine& engine, std::size_t slot, const std::string& name)
{
    // The slot has to be checked first, since the node is dereferenced right below.
    if (!slotHasPlugin(engine, slot))
        return std::nullopt;
    juce::AudioProcessorParameter* parameter =
        findParameter(*engine.state->slotNodes[slot]->getProcessor(), fromUtf8(name));
    if (parameter == nullptr)
        return std::nullopt;
    // The position in the processor's own parameter list, so it can be handed back as the `index`
    // of the other calls here.
    return static_cast<std::uint32_t>(parameter->getParameterIndex());
}

std::optional<float> normalisedForText(TarvoEngine& engine, std::size_t slot, std::uint32_t index,
                                       const std::string& text)
{
    juce::AudioProcessorParameter* parameter = parameterAt(*engine.state, slot, index);
    if (parameter == nullptr)
        return std::nullopt;
    return normalizedValueFor(*parameter, fromUtf8(text));
}

std::optional<ParameterNow> parameterNow(TarvoEngine& engine, std::size_t slot, std::uint32_t index)
{
    juce::AudioProcessorParameter* parameter = parameterAt(*engine.state, slot, index);
    if (parameter == nullptr)
        return std::nullopt;
    ParameterNow now;
    now.value = parameter->getValue();
    now.name = parameter->getName(1024).toStdString();
    // The text is made from the value read above, not from a second read, so the two agree even if
    // the plug-in moves the parameter meanwhile.
    now.text = parameter->getText(now.value, 1024).toStdString();
    now.label = parameter->getLabel().toStdString();
    return now;
}

// Polls each slot's parameters and tells `sink` of those whose value differs from the one last
// reported. With 0.25 reported and 0.5 now, the sink gets 0.5 once and the next call is silent; a
// move to 0.5 and back to 0.25 between two calls goes unseen. The sink runs inside the loops,
// while references into the engine's state are held, so it must not rebuild the slots or their
// parameter lists.
void collectParameterValues(TarvoEngine& engine, void (*sink)(void* context, const ParameterValue& value),
                            void* context)
{
    EngineState& state = *engine.state;
    for (std::size_t i = 0; i < state.parameters.size() && i < state.slotNodes.size(); ++i) {
        if (state.slotNodes[i] == nullptr)
            continue;
        const auto& parameters = state.slotNodes[i]->getProcessor()->getParameters();
        std::vector<float>& reported = state.parameters[i].reported;
        // The shorter of the two lists sets the limit, so neither is read past its end; a
        // parameter without a `reported` entry is passed over.
        const std::size_t count = std::min(reported.size(), static_cast<std::size_t>(parameters.size()));
        for (std::size_t p = 0; p < count; ++p) {
            const juce::AudioProcessorParameter* parameter = parameters[static_cast<int>(p)];
            const float value = parameter->getValue();
            if (value == reported[p])
                continue;
            reported[p] = value;
            ParameterValue moved;
            moved.slot = i;
            moved.index = static_cast<std::uint32_t>(p);
            moved.value = value;
            // A move counts as automation only if a lane for this very parameter last sent exactly
            // this value. If a lane sent 0.5 and the plug-in now holds 0.51, the move is reported
            // as not automated.
            for (const AutomationLane& lane : state.lanes)
                if (lane.parameter == parameter && lane.lastSent == value)
                    moved.byAutomation = true;
            sink(context, moved);
        }
    }
}

}  // namespace tarvo
