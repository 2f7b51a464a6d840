/*
 * Creates the plug-ins of a VST3 or LV2 bundle inside this process and records what their
 * instances report. runProbe drives the full description: describeBundle picks the format, creates
 * the plug-ins in turn, has describePlugin question each instance and collects the results, which
 * are printed as JSON in one piece at the end. loadFirstPlugin is the shorter way, for a caller
 * that wants a live instance to keep. Both create plug-ins for the same sample rate and block
 * size, so that latencies are comparable.
 */
#include "scan/plugin_probe.h"

#include "engine/lv2_hosting.h"
#include "engine/plugin_file.h"
#include "scan/scan_runner.h"

#if JUCE_PLUGINHOST_LV2
#include "engine/lv2_catalogue.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvo::scan {

namespace {

// getChildFile returns an absolute path as it is and resolves a relative one against the working
// directory, so both kinds can be given.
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
    // A plug-in may report NaN or infinity as its default. Replacing it with 0 keeps it out of the
    // getText call below and out of the JSON, which has no form for it.
    info.defaultNormalized = std::isfinite(defaultValue) ? defaultValue : 0.0;
    info.defaultText = parameter.getText(static_cast<float>(info.defaultNormalized), 1024).toStdString();
    info.minText = parameter.getText(0.0f, 1024).toStdString();
    info.maxText = parameter.getText(1.0f, 1024).toStdString();
    const int steps = parameter.getNumSteps();
    // JUCE's default step count, a very large number, is what a parameter without real steps
    // reports. It is stored as 0 for continuous; a switch with 2 steps keeps its 2.
    info.steps = steps == juce::AudioProcessor::getDefaultNumParameterSteps() ? 0 : steps;
    info.automatable = parameter.isAutomatable();
    for (const juce::String& choice : parameter.getAllValueStrings())
        info.choices.push_back(choice.toStdString());
    return info;
}

// Prepares the instance, reads its latency and releases it again, so the caller must not hand over
// one that is playing. Names and ids come from the description, channels and parameters from the
// instance.
PluginInfo describePlugin(const std::string& path, const juce::PluginDescription& description,
                          juce::AudioPluginInstance& instance)
{
    PluginInfo info;
    info.path = path;
    info.name = description.name.toStdString();
    info.vendor = description.manufacturerName.toStdString();
    info.version = description.version.toStdString();
    info.category = description.category.toStdString();
    // toHexString gives no leading zeros, so they are added up to 8 digits: an id of 0x1a2b
    // becomes "00001a2b".
    info.uid = juce::String::toHexString(description.uniqueId).paddedLeft('0', 8).toStdString();
    info.identifier = description.createIdentifierString().toStdString();
    info.inputs = instance.getMainBusNumInputChannels();
    info.outputs = instance.getMainBusNumOutputChannels();
    info.midiInput = instance.acceptsMidi();
    // Counts the inputs of all buses, where `inputs` above has only the main one: a synth with
    // nothing but a sidechain input is not marked as an instrument.
    info.instrument = info.midiInput && instance.getTotalNumInputChannels() == 0;

    // Must come before the latency is read, since a plug-in may work it out from the sample rate
    // and block size it gets here.
    instance.prepareToPlay(probeSampleRate, probeBlockSize);
    // JUCE processes in place, so the buffer needs as many channels as the larger side: 1 in and 2
    // out make 2. It has at least one even for a plug-in without audio.
    if (isLv2Instance(instance)) {
        // An LV2 plug-in writes its latency port when it runs: a call of
        // no frames, as the bridge makes before serving.
        juce::AudioBuffer<float> noFrames(std::max({1, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()}), 0);
        juce::MidiBuffer midi;
        instance.processBlock(noFrames, midi);
    }
    info.latency = instance.getLatencySamples();
    instance.releaseResources();

    for (juce::AudioProcessorParameter* parameter : instance.getParameters())
        info.parameters.push_back(describeParameter(*parameter));
    return info;
}

#if JUCE_PLUGINHOST_LV2

// The units and presets that lilv reads from the plug-in's data, beside
// what JUCE's instance gives.
void addLv2Facts(PluginInfo& info, const lv2::PluginFacts& facts)
{
    info.format = "LV2";
    info.uri = facts.uri;
    // The instance's name, vendor and category win and the bundle's data only fills gaps, whereas
    // the version is always taken from the data. For a plug-in that did not load, all of them come
    // from the data.
    if (info.name.empty())
        info.name = facts.name;
    if (info.vendor.empty())
        info.vendor = facts.maker;
    info.version = facts.version;
    if (info.category.empty())
        info.category = facts.category;
    // Ports and parameters are matched by name. A parameter without a port of its name keeps the
    // label JUCE gave; if several ports share the name, the last one's unit stays.
    for (ParameterInfo& parameter : info.parameters)
        for (const lv2::Port& port : facts.controls)
            if (port.name == parameter.name)
                parameter.label = port.unit;
    for (const lv2::Preset& preset : facts.presets)
        info.presets.push_back({preset.label, preset.uri});
}

// Every plug-in of an LV2 bundle (or the one a URI names), each created as
// the bridge would; one that does not load is listed with why.
bool describeLv2(const std::string& path, std::vector<PluginInfo>& plugins, std::string& error)
{
    std::vector<std::string> folders = lv2::searchFolders();
    std::vector<std::string> uris;
    std::vector<std::string> named;
    if (lv2::isPluginUri(path)) {
        uris.push_back(path);
    } else {
        // This very bundle's data, not an installed one's of the same URIs.
        const std::string bundle = lv2::bundleFolder(path);
        // This world serves only to list the URIs the bundle holds. The facts are read from the
        // wider one below, which also covers the search folders.
        lv2::World own = lv2::worldOfBundle(bundle);
        uris = lv2::pluginsOfBundle(own, bundle);
        named.push_back(bundle);
        folders.insert(folders.begin(), juce::File(bundle).getParentDirectory().getFullPathName().toStdString());
    }
    if (uris.empty()) {
        error = "no LV2 plug-in in " + path;
        return false;
    }
    lv2::World world = lv2::worldOfFolders(folders, named);
    // Declared outside the loop so that it outlives the instances made from it, each of which is
    // destroyed at the end of its round.
    Lv2Hosting hosting;
    for (const std::string& uri : uris) {
        // A URI without data ends the whole call with false, unlike a plug-in that has data but
        // does not load, which is listed with its problem.
        const std::optional<lv2::PluginFacts> facts = lv2::factsOf(world, uri);
        if (!facts) {
            error = "no LV2 plug-in " + uri;
            return false;
        }
        Lv2Created created = createLv2Plugin(hosting, lv2::isPluginUri(path) ? uri : path, uri, probeSampleRate,
                                             probeBlockSize);
        PluginInfo info;
        if (created.instance != nullptr) {
            info = describePlugin(facts->bundle, created.instance->getPluginDescription(), *created.instance);
        } else {
            info.path = facts->bundle;
            info.problem = created.problem;
        }
        addLv2Facts(info, *facts);
        plugins.push_back(std::move(info));
    }
    return true;
}

#endif

}  // namespace

// Slashes at the end are trimmed first, so "Amp.lv2/" counts as well, and case is ignored. A build
// without LV2 still recognises the folder, which lets describeBundle say so instead of trying it
// as VST3.
bool isLv2Path(const std::string& path)
{
#if JUCE_PLUGINHOST_LV2
    return juce::String(path).trimCharactersAtEnd("/").endsWithIgnoreCase(".lv2") || lv2::isPluginUri(path);
#else
    return juce::String(path).trimCharactersAtEnd("/\\").endsWithIgnoreCase(".lv2");
#endif
}

std::vector<juce::PluginDescription> findPluginClasses(const std::string& path, std::string& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, vst3SearchPath(bundleFile(path)));
    std::vector<juce::PluginDescription> classes;
    // The OwnedArray deletes its descriptions when this function returns, so they are copied out.
    for (const juce::PluginDescription* description : found)
        classes.push_back(*description);
    if (classes.empty())
        error = "no VST3 plug-in in " + path;
    return classes;
}

// Success is a non-null `instance`; otherwise `error` says why. `uri` has no effect on a VST3
// bundle.
LoadedPlugin loadFirstPlugin(const std::string& path, const std::string& uri)
{
    LoadedPlugin loaded;
    if (isLv2Path(path)) {
        // Created with the hosting inside the result, so that the hosting travels with the
        // instance and stays alive as long as the caller keeps it.
        Lv2Created created = createLv2Plugin(loaded.lv2, path, uri, probeSampleRate, probeBlockSize);
        if (created.instance == nullptr) {
            loaded.error = (created.found ? "cannot create " + created.uri + ": " : "no LV2 plug-in " + path + ": ")
                           + created.problem;
            return loaded;
        }
        loaded.description = created.instance->getPluginDescription();
        loaded.instance = std::move(created.instance);
        return loaded;
    }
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

// Appends to `plugins` as it goes, so after a false return the list may hold the plug-ins
// described before the failure; runProbe then prints none of them.
bool describeBundle(const std::string& path, std::vector<PluginInfo>& plugins, std::string& error)
{
    if (isLv2Path(path)) {
#if JUCE_PLUGINHOST_LV2
        return describeLv2(path, plugins, error);
#else
        error = "LV2 is not hosted in this build";
        return false;
#endif
    }
    const std::vector<juce::PluginDescription> classes = findPluginClasses(path, error);
    if (classes.empty())
        return false;
    juce::VST3PluginFormat format;
    for (const juce::PluginDescription& description : classes) {
        // Owned by one round of the loop, so each instance is gone before the next class is
        // created.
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

// Nothing is written to stdout until the whole bundle is described, so a failure or a crash on the
// way leaves no partial answer there.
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
