// tarvo_preset: makes the "preset_b64" text of a job entry.
//   tarvo_preset PLUGIN                 lists the plug-in's parameters
//   tarvo_preset PLUGIN NAME=VALUE ...  prints the Base64 state with those
//                                       parameters set (VALUE in the
//                                       parameter's own units, as listed)
// PLUGIN is a VST3 bundle, an LV2 bundle or an LV2 plug-in's URI; for an
// LV2 bundle of several plug-ins, "--uri URI" right after it picks one. The
// state is a .vstpreset for a VST3, the state lilv writes for an LV2.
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

constexpr const char* usageLine = "usage: tarvo_preset BUNDLE.vst3|BUNDLE.lv2|LV2-URI [--uri URI] [NAME=VALUE ...]";

int run(int argc, char** argv)
{
    // (No plug-in is named "--help" or "-h": asked for, the usage is the answer.)
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n", usageLine);
        return 0;
    }
    if (argc < 2 || (argc >= 3 && std::strcmp(argv[2], "--uri") == 0 && argc < 4)) {
        std::fprintf(stderr, "%s\n", usageLine);
        return 1;
    }
    const bool namesUri = argc >= 4 && std::strcmp(argv[2], "--uri") == 0;
    scan::LoadedPlugin loaded = scan::loadFirstPlugin(argv[1], namesUri ? argv[3] : "");
    if (loaded.instance == nullptr) {
        std::fprintf(stderr, "tarvo_preset: %s\n", loaded.error.c_str());
        return 2;
    }
    juce::AudioPluginInstance& instance = *loaded.instance;

    const int firstSetting = namesUri ? 4 : 2;
    if (argc == firstSetting) {
        for (juce::AudioProcessorParameter* parameter : instance.getParameters())
            std::printf("%s = %s %s\n", parameter->getName(1024).toRawUTF8(),
                        parameter->getCurrentValueAsText().toRawUTF8(), parameter->getLabel().toRawUTF8());
        return 0;
    }

    // Set while prepared, then one silent block: some plug-ins (DPF's
    // among them) take a change only while processing, and JUCE's LV2
    // hosting hands it to the plug-in with its next block, so that the state
    // that goes into the preset holds every value.
    instance.prepareToPlay(scan::probeSampleRate, scan::probeBlockSize);
    for (int i = firstSetting; i < argc; ++i) {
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
