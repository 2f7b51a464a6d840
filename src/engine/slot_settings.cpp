/*
 * Looks up each named parameter on a plug-in instance, turns the job's text into a normalised
 * value and sets it, then makes lanes from the automation entries. Entries are independent: one
 * that fails writes its line and the next goes on. The lanes refer to the instance's parameters,
 * so they have to be cleared before the instance goes.
 */
#include "engine/slot_settings.h"

#include "engine/plugin_parameters.h"
#include "job/diagnostic_line.h"

#include <cstdio>
#include <string>

namespace tarvo {

namespace {

// "[TarvoEngine] slot <i> <what> "<name>": <problem>". A control byte in the
// name would end the line early, so it is shown as '?'.
void writeSettingLine(std::size_t slotIndex, const char* what, const std::string& name, const std::string& problem)
{
    std::string shown = name;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // replaced too.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    writeDiagnosticLine("[TarvoEngine] slot " + std::to_string(slotIndex) + " " + what + " \"" + shown + "\": " + problem);
}

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

void applyParameter(juce::AudioPluginInstance& instance, const ParameterSetting& setting, std::size_t slotIndex)
{
    juce::AudioProcessorParameter* parameter = findParameter(instance, fromUtf8(setting.name));
    if (parameter == nullptr) {
        writeSettingLine(slotIndex, "parameter", setting.name, "no such parameter");
        return;
    }
    if (!setting.usable) {
        writeSettingLine(slotIndex, "parameter", setting.name, "the value must be a number, a text, true or false");
        return;
    }
    // On a parameter that shows -80.0 dB to 0.0 dB, the text "6" lies above the upper end: nothing
    // comes back and the parameter keeps its value.
    const std::optional<float> value = normalizedValueFor(*parameter, fromUtf8(setting.value));
    if (!value) {
        writeSettingLine(slotIndex, "parameter", setting.name, "value \"" + setting.value + "\" refused");
        return;
    }
    parameter->setValue(*value);
}

void addLane(juce::AudioPluginInstance& instance, const ParameterAutomation& automation, std::size_t slotIndex,
             std::vector<AutomationLane>& lanes)
{
    juce::AudioProcessorParameter* parameter = findParameter(instance, fromUtf8(automation.name));
    if (parameter == nullptr) {
        writeSettingLine(slotIndex, "automation", automation.name, "no such parameter");
        return;
    }
    if (!automation.usable) {
        writeSettingLine(slotIndex, "automation", automation.name,
                         "breakpoints must be [seconds, number] pairs in time order");
        return;
    }
    double refused = 0.0;
    std::optional<AutomationLane> lane = makeAutomationLane(*parameter, automation.points, refused);
    if (!lane) {
        // When no lane is made, refused holds the value to show; the lanes already collected stay
        // untouched.
        writeSettingLine(slotIndex, "automation", automation.name,
                         "value \"" + juce::String(refused).toStdString() + "\" refused");
        return;
    }
    // The engine delays a lane by the latencies of the slots before this index: with 64 and 128
    // samples ahead of it, slot 2 waits 192.
    lane->slot = slotIndex;
    lanes.push_back(std::move(*lane));
}

}  // namespace

void setSlotParametersAgain(juce::AudioPluginInstance& instance, const ChainSlot& slot)
{
    for (const ParameterSetting& setting : slot.parameters) {
        juce::AudioProcessorParameter* parameter = findParameter(instance, fromUtf8(setting.name));
        // Skipped quietly, as applyParameter has already written the line for either case.
        if (parameter == nullptr || !setting.usable)
            continue;
        if (const std::optional<float> value = normalizedValueFor(*parameter, fromUtf8(setting.value)))
            parameter->setValue(*value);
    }
}

void applySlotSettings(juce::AudioPluginInstance& instance, const ChainSlot& slot, std::size_t slotIndex,
                       std::vector<AutomationLane>& lanes)
{
    // Settings go in list order, so of two for the same name the later usable one stands.
    for (const ParameterSetting& setting : slot.parameters)
        applyParameter(instance, setting, slotIndex);
    for (const ParameterAutomation& automation : slot.automation)
        addLane(instance, automation, slotIndex, lanes);
}

}  // namespace tarvo
