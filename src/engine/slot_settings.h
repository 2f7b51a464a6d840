// What a chain entry sets on its plug-in beyond the preset: parameters by
// name, and automation lanes that the engine plays while serving.
#pragma once

#include "engine/automation.h"
#include "job/chain_slots.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <vector>

namespace tarvo {

// Sets the slot's parameters on a new instance, in order, after its preset
// and before its first block, and adds a lane per automated parameter. The
// values reach the plug-in with its first block, so they hold from the first
// sample even in plug-ins that take a change only while processing. A name
// the plug-in does not have, or a value it cannot read, costs only that
// parameter and writes one [TarvoEngine] line naming the slot and the name.
void applySlotSettings(juce::AudioPluginInstance& instance, const ChainSlot& slot, std::size_t slotIndex,
                       std::vector<AutomationLane>& lanes);

// The slot's parameters set again, without lines (those were written the
// first time). JUCE's LV2 instances take a value at their next block, and
// their set-up (a prepare) starts again from the values their ports hold:
// the engine sets the job's values again once the graph is prepared.
void setSlotParametersAgain(juce::AudioPluginInstance& instance, const ChainSlot& slot);

}  // namespace tarvo
