/*
 * Encodes a plug-in's state as Base64 text, asking the LV2 hosting for LV2 instances and JUCE's
 * extensions visitor for the rest.
 */
#include "engine/plugin_preset.h"

#include "engine/lv2_hosting.h"

namespace tarvo {

std::string presetBase64Of(juce::AudioPluginInstance& instance)
{
    if (isLv2Instance(instance)) {
        const juce::MemoryBlock state = lv2StateOf(instance);
        return state.isEmpty() ? std::string() : juce::Base64::toBase64(state.getData(), state.getSize()).toStdString();
    }
    struct PresetVisitor final : juce::ExtensionsVisitor {
        juce::MemoryBlock preset;
        void visitVST3Client(const VST3Client& client) override { preset = client.getPreset(); }
    } visitor;
    // A VST3 instance calls back into visitVST3Client; for another format the preset stays empty.
    instance.getExtensions(visitor);
    if (visitor.preset.isEmpty())
        return {};
    return juce::Base64::toBase64(visitor.preset.getData(), visitor.preset.getSize()).toStdString();
}

}  // namespace tarvo
