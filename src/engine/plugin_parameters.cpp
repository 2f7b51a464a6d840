#include "engine/plugin_parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tarvo {

namespace {

// JUCE's LV2 parameters are named by their port's symbol ("sym:gain"). They
// read any text as a number and clamp it into the port's range, so a typo
// or a value beyond the range would be taken quietly: they are checked here.
bool isLv2PortParameter(juce::AudioProcessorParameter& parameter)
{
    const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter);
    return hosted != nullptr && hosted->getParameterID().startsWith("sym:");
}

std::optional<float> rangeCheckedValueFor(juce::AudioProcessorParameter& parameter, const juce::String& text)
{
    const juce::StringArray labels = parameter.getAllValueStrings();
    if (!labels.isEmpty())  // an enumeration: one of its labels
        return labels.contains(text) ? std::optional<float>(parameter.getValueForText(text)) : std::nullopt;
    const std::optional<double> number = leadingNumber(text);
    if (!number)
        return std::nullopt;
    const std::optional<double> low = leadingNumber(parameter.getText(0.0f, 1024));
    const std::optional<double> high = leadingNumber(parameter.getText(1.0f, 1024));
    if (low && high) {
        const double slack = 1e-6 * std::max(1.0, std::abs(*high - *low));
        if (*number < std::min(*low, *high) - slack || *number > std::max(*low, *high) + slack)
            return std::nullopt;
    }
    return parameter.getValueForText(juce::String(*number, 9));
}

// Both ends of a parameter that shows plain numbers ("-80.0 dB" .. "0.0 dB"):
// nothing for one that shows names, or numbers with a suffix ("20k").
bool showsNumbers(juce::AudioProcessorParameter& parameter)
{
    return parameter.getAllValueStrings().isEmpty() && leadingNumber(parameter.getText(0.0f, 1024)) &&
           leadingNumber(parameter.getText(1.0f, 1024));
}

}  // namespace

std::optional<double> leadingNumber(const juce::String& text)
{
    const std::string bytes = text.trim().toStdString();
    if (bytes.empty())
        return std::nullopt;
    const char* start = bytes.c_str();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start || !std::isfinite(value) || (*end != '\0' && *end != ' '))
        return std::nullopt;
    return value;
}

juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& name)
{
    for (juce::AudioProcessorParameter* parameter : processor.getParameters())
        if (parameter->getName(1024) == name)
            return parameter;
    return nullptr;
}

std::optional<float> normalizedValueFor(juce::AudioProcessorParameter& parameter, const juce::String& text)
{
    // Many VST3 plug-ins (every DPF-made one) also read any text as a number
    // and clamp it: a parameter that shows numbers is checked as an LV2 port
    // is. One that shows names is left to the plug-in's own reading.
    if (isLv2PortParameter(parameter) || showsNumbers(parameter))
        return rangeCheckedValueFor(parameter, text);
    const float value = parameter.getValueForText(text);
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f)
        return std::nullopt;
    return value;
}

}  // namespace tarvo
