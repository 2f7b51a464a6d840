// Where JUCE is to look for the plug-in of a VST3 path.
#pragma once

#include <juce_core/juce_core.h>

namespace tarvo {

// JUCE 7.0.5 opens a Windows VST3 only as the DLL itself. A bundle (the
// folder layout NAME.vst3/Contents/x86_64-win/NAME.vst3 that VST 3.6.10 and
// later install) is opened through the DLL inside it; every other path, and
// every path on Linux, where JUCE reads bundles itself, is passed unchanged.
juce::String vst3SearchPath(const juce::File& file);

}  // namespace tarvo
