// Every audio bus a plug-in declares is given real buffers. JUCE's VST3
// hosting hands an inactive bus (a side chain nobody feeds, an extra output)
// null channel pointers under a non-zero channel count; the format allows
// it, yet plug-ins read them and crash. Enabled, such a bus gets buffers of
// its own: silent ones for an input the chain does not feed, and an output
// the chain does not take is dropped.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace tarvo {

// Enables what the plug-in accepts, keeping its main buses as they were; a
// layout it refuses leaves it as it came.
void enableEveryBus(juce::AudioPluginInstance& instance);

}  // namespace tarvo
