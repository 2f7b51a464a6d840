#include "engine/plugin_preset.h"

namespace tarvo {

std::string presetBase64Of(juce::AudioPluginInstance& instance)
{
    struct PresetVisitor final : juce::ExtensionsVisitor {
        juce::MemoryBlock preset;
        void visitVST3Client(const VST3Client& client) override { preset = client.getPreset(); }
    } visitor;
    instance.getExtensions(visitor);
    if (visitor.preset.isEmpty())
        return {};
    return juce::Base64::toBase64(visitor.preset.getData(), visitor.preset.getSize()).toStdString();
}

}  // namespace tarvo
