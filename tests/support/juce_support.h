// JUCE-side helpers for the tests: where the test plug-ins live, and how to
// make a .vstpreset for a plug-in with some of its parameters set.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing_support {

std::string testGainBundle();   // JUCE plug-in client: gain, latency, crash
std::string dpfGainBundle();    // DPF: gain (default 0.5)
std::string dpfSynthBundle();   // DPF: an instrument whose output shows the held note and its frames (tests/plugins/dpf_synth)
std::string hostCheckBundle();  // bare VST3: checks what its host does (tests/plugins/host_check)
std::string zamBundle(const char* name);  // e.g. "ZaMaximX2" → /usr/lib/vst3/ZaMaximX2.vst3

// Loads the plug-in, sets each named parameter to its normalised value and
// returns the Base64 text of the resulting .vstpreset; empty on failure.
std::string makePresetBase64(const std::string& bundle,
                             const std::vector<std::pair<std::string, float>>& normalisedParameters);

// A job of one slot, the JUCE test gain: with a preset of these normalised
// settings, or as it loads when there are none (a preset that cannot be
// made fails the test).
std::string testGainJobText(const std::vector<std::pair<std::string, float>>& normalisedParameters = {});

}  // namespace tarvo::testing_support
