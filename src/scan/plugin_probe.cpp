#include "scan/plugin_probe.h"

#include "engine/plugin_file.h"
#include "scan/scan_runner.h"

#include <cmath>
#include <cstdio>

namespace tarvo::scan {

namespace {

juce::File bundleFile(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(
        juce::String::fromUTF8(path.data(), static_cast<int>(path.size())));
}

ParameterInfo describeParameter(juce::AudioProcessorParameter& parameter)
{
    ParameterInfo info;
    info.index = parameter.getParameterIndex();
    info.name = parameter.getName(1024).toStdString();
    info.label = parameter.getLabel().toStdString();
    const float defaultValue = parameter.getDefaultValue();
    info.defaultNormalized = std::isfinite(defaultValue) ? defaultValue : 0.0;
    info.defaultText = parameter.getText(static_cast<float>(info.defaultNormalized), 1024).toStdString();
    info.minText = parameter.getText(0.0f, 1024).toStdString();
    info.maxText = parameter.getText(1.0f, 1024).toStdString();
    const int steps = parameter.getNumSteps();
    info.steps = steps == juce::AudioProcessor::getDefaultNumParameterSteps() ? 0 : steps;
    info.automatable = parameter.isAutomatable();
    return info;
}

PluginInfo describePlugin(const std::string& path, const juce::PluginDescription& description,
                          juce::AudioPluginInstance& instance)
{
    PluginInfo info;
    info.path = path;
    info.name = description.name.toStdString();
    info.vendor = description.manufacturerName.toStdString();
    info.version = description.version.toStdString();
    info.category = description.category.toStdString();
    info.uid = juce::String::toHexString(description.uniqueId).paddedLeft('0', 8).toStdString();
    info.identifier = description.createIdentifierString().toStdString();
    info.inputs = instance.getMainBusNumInputChannels();
    info.outputs = instance.getMainBusNumOutputChannels();

    instance.prepareToPlay(probeSampleRate, probeBlockSize);
    info.latency = instance.getLatencySamples();
    instance.releaseResources();

    for (juce::AudioProcessorParameter* parameter : instance.getParameters())
        info.parameters.push_back(describeParameter(*parameter));
    return info;
}

}  // namespace

std::vector<juce::PluginDescription> findPluginClasses(const std::string& path, std::string& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, vst3SearchPath(bundleFile(path)));
    std::vector<juce::PluginDescription> classes;
    for (const juce::PluginDescription* description : found)
        classes.push_back(*description);
    if (classes.empty())
        error = "no VST3 plug-in in " + path;
    return classes;
}

LoadedPlugin loadFirstPlugin(const std::string& path)
{
    LoadedPlugin loaded;
    const std::vector<juce::PluginDescription> classes = findPluginClasses(path, loaded.error);
    if (classes.empty())
        return loaded;
    loaded.description = classes.front();
    juce::VST3PluginFormat format;
    loaded.instance = format.createInstanceFromDescription(loaded.description, probeSampleRate, probeBlockSize);
    if (loaded.instance == nullptr)
        loaded.error = "cannot create " + loaded.description.name.toStdString() + " from " + path;
    return loaded;
}

bool describeBundle(const std::string& path, std::vector<PluginInfo>& plugins, std::string& error)
{
    const std::vector<juce::PluginDescription> classes = findPluginClasses(path, error);
    if (classes.empty())
        return false;
    juce::VST3PluginFormat format;
    for (const juce::PluginDescription& description : classes) {
        std::unique_ptr<juce::AudioPluginInstance> instance =
            format.createInstanceFromDescription(description, probeSampleRate, probeBlockSize);
        if (instance == nullptr) {
            error = "cannot create " + description.name.toStdString();
            return false;
        }
        plugins.push_back(describePlugin(path, description, *instance));
    }
    return true;
}

int runProbe(const std::string& bundle)
{
    std::vector<PluginInfo> plugins;
    std::string error;
    if (!describeBundle(bundle, plugins, error)) {
        std::fprintf(stderr, "tarvo_scan: %s\n", error.c_str());
        std::fflush(stderr);
        return 2;
    }
    const std::string answer = wrapProbeAnswer(pluginsToJson(plugins));
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tarvo::scan
