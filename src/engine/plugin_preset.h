// A hosted plug-in's whole state as a job's "preset_b64" holds it, in
// Base64: for a VST3, the .vstpreset the format writes (its component and
// controller state); for an LV2, the state lilv writes. Shared by the engine (a chain saved as it plays), tarvo_preset and
// the tests.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace tarvo {

// Empty when the plug-in gives no state.
std::string presetBase64Of(juce::AudioPluginInstance& instance);

}  // namespace tarvo
