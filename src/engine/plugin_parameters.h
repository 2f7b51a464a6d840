// A hosted plug-in's parameters by name, and values in the plug-in's own
// units: shared by the engine, the scanner and tarvo_preset.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace tarvo {

// The first parameter whose name (as the plug-in gives it) equals `name`
// exactly; null when there is none.
juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& name);

// The number a text starts with (after blanks), followed by nothing or by
// blanks and a unit ("-18", "-18.0 dB"); nothing otherwise. Read in the C
// locale's way.
std::optional<double> leadingNumber(const juce::String& text);

// The normalised value (0..1) the plug-in reads from a text in its units,
// such as "-18" or "-18 dB". Nothing when it cannot: JUCE then falls back to
// reading the text as a normalised number, which for a value in the
// plug-in's own units lands outside 0..1.
std::optional<float> normalizedValueFor(juce::AudioProcessorParameter& parameter, const juce::String& text);

}  // namespace tarvo
