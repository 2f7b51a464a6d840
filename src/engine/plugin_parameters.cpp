#include "engine/plugin_parameters.h"

#include <cmath>

namespace tarvo {

juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& name)
{
    for (juce::AudioProcessorParameter* parameter : processor.getParameters())
        if (parameter->getName(1024) == name)
            return parameter;
    return nullptr;
}

std::optional<float> normalizedValueFor(juce::AudioProcessorParameter& parameter, const juce::String& text)
{
    const float value = parameter.getValueForText(text);
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f)
        return std::nullopt;
    return value;
}

}  // namespace tarvo
