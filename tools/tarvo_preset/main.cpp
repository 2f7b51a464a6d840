// tarvo_preset: makes the "preset_b64" text of a job entry.
//   tarvo_preset BUNDLE.vst3                 lists the plug-in's parameters
//   tarvo_preset BUNDLE.vst3 NAME=VALUE ...  prints the Base64 .vstpreset with
//                                            those parameters set (VALUE in
//                                            the parameter's own units, as listed)
#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/juce_lifetime.h"
#include "engine/plugin_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

int run(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvo_preset BUNDLE.vst3 [NAME=VALUE ...]\n");
        return 1;
    }
    const juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(argv[1]));
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, tarvo::vst3SearchPath(bundle));
    if (found.isEmpty()) {
        std::fprintf(stderr, "tarvo_preset: no VST3 plug-in in %s\n", argv[1]);
        return 2;
    }
    std::unique_ptr<juce::AudioPluginInstance> instance = format.createInstanceFromDescription(*found[0], 48000.0, 256);
    if (instance == nullptr) {
        std::fprintf(stderr, "tarvo_preset: cannot create %s\n", argv[1]);
        return 2;
    }

    if (argc == 2) {
        for (juce::AudioProcessorParameter* parameter : instance->getParameters())
            std::printf("%s = %s %s\n", parameter->getName(128).toRawUTF8(),
                        parameter->getCurrentValueAsText().toRawUTF8(), parameter->getLabel().toRawUTF8());
        return 0;
    }

    for (int i = 2; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (equals == nullptr) {
            std::fprintf(stderr, "tarvo_preset: expected NAME=VALUE, not %s\n", argv[i]);
            return 1;
        }
        const juce::String name = juce::String::fromUTF8(argv[i], static_cast<int>(equals - argv[i]));
        const juce::String value = juce::String::fromUTF8(equals + 1);
        juce::AudioProcessorParameter* match = nullptr;
        for (juce::AudioProcessorParameter* parameter : instance->getParameters())
            if (parameter->getName(128) == name)
                match = parameter;
        if (match == nullptr) {
            std::fprintf(stderr, "tarvo_preset: no parameter named %s\n", name.toRawUTF8());
            return 1;
        }
        match->setValueNotifyingHost(match->getValueForText(value));
    }

    // Some plug-ins (DPF's among them) hand parameter changes to their
    // processor only while processing: run one silent block so the component
    // state that goes into the preset holds them.
    instance->prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> silence(juce::jmax(2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), 256);
    silence.clear();
    juce::MidiBuffer midi;
    instance->processBlock(silence, midi);
    instance->releaseResources();

    struct PresetVisitor final : juce::ExtensionsVisitor {
        juce::MemoryBlock preset;
        void visitVST3Client(const VST3Client& client) override { preset = client.getPreset(); }
    } visitor;
    instance->getExtensions(visitor);
    if (visitor.preset.isEmpty()) {
        std::fprintf(stderr, "tarvo_preset: the plug-in gave no preset\n");
        return 2;
    }
    std::printf("%s\n", juce::Base64::toBase64(visitor.preset.getData(), visitor.preset.getSize()).toRawUTF8());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int code = run(argc, argv);
    tarvo::shutdownJuce();
    return code;
}
