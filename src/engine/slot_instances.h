// A slot's plug-in itself, for a program that shows its editor (tarvo_edit's
// window). The bridge never needs it: it serves audio and states only.
#pragma once

#include "engine/tarvo_engine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>

namespace tarvo {

// Null when the engine is not prepared or the slot has no plug-in.
juce::AudioPluginInstance* slotInstance(TarvoEngine& engine, std::size_t slot);

}  // namespace tarvo
