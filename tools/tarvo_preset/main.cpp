// tarvo_preset: makes the "preset_b64" text of a job entry.
//   tarvo_preset BUNDLE.vst3                 lists the plug-in's parameters
//   tarvo_preset BUNDLE.vst3 NAME=VALUE ...  prints the Base64 .vstpreset with
//                                            those parameters set (VALUE in
//                                            the parameter's own units, as listed)
// A job can also name parameters directly ("parameters"); a preset holds
// the plug-in's whole state, parameters beyond those included.
#include "engine/juce_lifetime.h"
#include "engine/plugin_parameters.h"
#include "engine/plugin_preset.h"
#include "scan/plugin_probe.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace tarvo;

int run(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvo_preset BUNDLE.vst3 [NAME=VALUE ...]\n");
        return 1;
    }
    scan::LoadedPlugin loaded = scan::loadFirstPlugin(argv[1]);
    if (loaded.instance == nullptr) {
        std::fprintf(stderr, "tarvo_preset: %s\n", loaded.error.c_str());
        return 2;
    }
    juce::AudioPluginInstance& instance = *loaded.instance;

    if (argc == 2) {
        for (juce::AudioProcessorParameter* parameter : instance.getParameters())
            std::printf("%s = %s %s\n", parameter->getName(1024).toRawUTF8(),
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
        juce::AudioProcessorParameter* parameter = findParameter(instance, name);
        if (parameter == nullptr) {
            std::fprintf(stderr, "tarvo_preset: no parameter named %s\n", name.toRawUTF8());
            return 1;
        }
        const std::optional<float> value = normalizedValueFor(*parameter, juce::String::fromUTF8(equals + 1));
        if (!value) {
            std::fprintf(stderr, "tarvo_preset: %s refuses the value %s\n", name.toRawUTF8(), equals + 1);
            return 1;
        }
        parameter->setValue(*value);
    }

    // Some plug-ins (DPF's among them) hand parameter changes to their
    // processor only while processing: run one silent block so the component
    // state that goes into the preset holds them.
    instance.prepareToPlay(scan::probeSampleRate, scan::probeBlockSize);
    juce::AudioBuffer<float> silence(juce::jmax(2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()),
                                     scan::probeBlockSize);
    silence.clear();
    juce::MidiBuffer midi;
    instance.processBlock(silence, midi);
    instance.releaseResources();

    const std::string preset = presetBase64Of(instance);
    if (preset.empty()) {
        std::fprintf(stderr, "tarvo_preset: the plug-in gave no preset\n");
        return 2;
    }
    std::printf("%s\n", preset.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int code = run(argc, argv);
    shutdownJuce();
    return code;
}
