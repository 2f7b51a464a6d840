/*
 * Finds the hosted plug-in behind a slot number; the engine owns it, so the pointer must not
 * outlive release or a rebuild.
 */
#include "engine/slot_instances.h"

#include "engine/engine_state.h"

namespace tarvo {

juce::AudioPluginInstance* slotInstance(TarvoEngine& engine, std::size_t slot)
{
    EngineState& state = *engine.state;
    if (!state.prepared || slot >= state.slotNodes.size() || state.slotNodes[slot] == nullptr)
        return nullptr;
    return dynamic_cast<juce::AudioPluginInstance*>(state.slotNodes[slot]->getProcessor());
}

}  // namespace tarvo
