/*
 * Gives the tests their plug-in bundle paths and builds job text for the test gain, with settings
 * carried as a preset. The preset comes from the plug-in itself: it is loaded in this process, its
 * parameters are moved by name and its state is saved as Base64. Loading it brings JUCE singletons
 * to life, so a global googletest environment registered here removes them after the last test.
 */
#include "juce_support.h"

#include "engine/plugin_file.h"
#include "engine/plugin_preset.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace tarvo::testing_support {

std::string testGainBundle()
{
    return std::string(TARVO_TEST_VST3_DIR) + "/TarvoTestGain.vst3";
}

std::string dpfGainBundle()
{
    return std::string(TARVO_TEST_VST3_DIR) + "/TarvoDpfGain.vst3";
}

std::string dpfSynthBundle()
{
    return std::string(TARVO_TEST_VST3_DIR) + "/TarvoDpfSynth.vst3";
}

std::string hostCheckBundle()
{
    return std::string(TARVO_TEST_VST3_DIR) + "/HostCheck.vst3";
}

std::string zamBundle(const char* name)
{
    return std::string("/usr/lib/vst3/") + name + ".vst3";
}

std::string makePresetBase64(const std::string& bundle,
                             const std::vector<std::pair<std::string, float>>& normalisedParameters)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, vst3SearchPath(juce::File(juce::String::fromUTF8(bundle.c_str()))));
    if (found.isEmpty())
        return {};
    std::unique_ptr<juce::AudioPluginInstance> instance = format.createInstanceFromDescription(*found[0], 48000.0, 256);
    if (instance == nullptr)
        return {};

    // A name that matches no parameter ends the call with an empty result, so a misspelt name
    // cannot pass as a preset of default settings.
    for (const auto& [name, value] : normalisedParameters) {
        bool set = false;
        for (juce::AudioProcessorParameter* parameter : instance->getParameters()) {
            if (parameter->getName(64) == juce::String(name)) {
                parameter->setValueNotifyingHost(value);
                set = true;
            }
        }
        if (!set)
            return {};
    }

    return presetBase64Of(*instance);
}

namespace {

// JUCE's singletons and the plug-in modules go once, at the very end.
struct JuceShutdown final : testing::Environment {
    void TearDown() override
    {
        // The message manager goes last, since objects removed by deleteAll may still use it.
        juce::DeletedAtShutdown::deleteAll();
        juce::MessageManager::deleteInstance();
    }
};

// googletest takes ownership of the environment, so nothing here may delete it.
const testing::Environment* const juceShutdown = testing::AddGlobalTestEnvironment(new JuceShutdown);

}  // namespace

std::string testGainJobText(const std::vector<std::pair<std::string, float>>& normalisedParameters)
{
    std::string slot = R"({"type": "vst3", "path": ")" + testGainBundle() + "\"";
    if (!normalisedParameters.empty()) {
        const std::string preset = makePresetBase64(testGainBundle(), normalisedParameters);
        // A failure is recorded but does not end the call: the job text is still returned, with an
        // empty preset.
        EXPECT_FALSE(preset.empty()) << "no preset of the test gain";
        slot += R"(, "preset_b64": ")" + preset + "\"";
    }
    return R"({"fx_chain": [)" + slot + "}]}";
}

}  // namespace tarvo::testing_support
