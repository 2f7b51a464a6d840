/*
 * Turns a slot's path and optional plug-in URI into a running LV2 instance, and saves, restores
 * and switches presets on such an instance. Creation goes in a fixed order: the process's shared
 * hosting is made or joined, the path is settled to one URI, JUCE's format looks that URI up and
 * makes the instance, and one that nothing can feed is dropped again. The URI settled there is
 * what the restore and preset calls take to identify the plug-in. A build without LV2 gets the
 * same functions with bodies that refuse, so callers need no condition of their own.
 */
#include "engine/lv2_hosting.h"

#if JUCE_PLUGINHOST_LV2
#include "engine/lv2_catalogue.h"
#include "engine/lv2_world.h"

#include <algorithm>
#include <optional>
#include <vector>
#endif

namespace tarvo {

#if JUCE_PLUGINHOST_LV2

namespace {

// The URI a slot's path and "uri" name; empty with `problem` when there is
// none, or when the world's plug-in of that URI is not the named bundle's.
std::string pluginUriFor(Lv2HostingData& data, const std::string& path, const std::string& uri, std::string& problem)
{
    // A path that is itself a URI wins over `uri`, which is not looked at. Whether such a plug-in
    // exists is left to the lookup in createLv2Plugin.
    if (lv2::isPluginUri(path))
        return path;
    const std::string bundle = lv2::bundleFolder(path);
    if (!juce::File(bundle).isDirectory()) {
        problem = "no such plug-in or bundle folder";
        return {};
    }
    // The bundle is listed in a world of its own, so the shared world stays untouched until the
    // bundle is known to hold what was asked for.
    lv2::World world = lv2::worldOfBundle(bundle);
    const std::vector<std::string> uris = lv2::pluginsOfBundle(world, bundle);
    if (uris.empty()) {
        problem = "the bundle holds no plug-in";
        return {};
    }
    if (!uri.empty() && std::find(uris.begin(), uris.end(), uri) == uris.end()) {
        problem = "the bundle holds no plug-in " + uri;
        return {};
    }
    // The whole list goes in, not just the wanted URI: one plug-in taken from another bundle is
    // enough to refuse this one. The call can also read the bundle into the shared world, which
    // matters when the hosting was made earlier for other paths.
    problem = ownPluginsOf(data, bundle, uris);
    if (!problem.empty())
        return {};
    return uri.empty() ? uris.front() : uri;
}

}  // namespace

bool lv2Hosted()
{
    return true;
}

bool isLv2PluginUri(const std::string& path)
{
    return lv2::isPluginUri(path);
}

void makeLv2Hosting(Lv2Hosting& hosting, const std::vector<std::string>& bundles)
{
    // Only an empty holder is filled, so on a second call `bundles` has no effect.
    if (hosting.data == nullptr)
        hosting.data = processLv2Hosting(bundles);
}

Lv2Created createLv2Plugin(Lv2Hosting& hosting, const std::string& path, const std::string& uri, double sampleRate,
                           int blockSize)
{
    Lv2Created created;
    makeLv2Hosting(hosting, lv2::isPluginUri(path) ? std::vector<std::string>{} : std::vector<std::string>{path});
    Lv2HostingData& data = *hosting.data;
    created.uri = pluginUriFor(data, path, uri, created.problem);
    // An empty URI is the failure sign of pluginUriFor; `problem` is already set and `found` stays
    // false.
    if (created.uri.empty())
        return created;
    juce::OwnedArray<juce::PluginDescription> found;
    data.format->findAllTypesForFile(found, juce::String::fromUTF8(created.uri.c_str()));
    if (found.isEmpty()) {
        created.problem = "no such plug-in";
        return created;
    }
    // Set before the instance is made, so a caller can tell a plug-in that is missing from one
    // that exists but failed or was turned down.
    created.found = true;
    const juce::PluginDescription& description = *found.getFirst();
    juce::String error;
    created.instance = data.format->createInstanceFromDescription(description, sampleRate, blockSize, error);
    if (created.instance == nullptr) {
        created.problem = error.isNotEmpty() ? error.toStdString() : "the plug-in could not be made";
        return created;
    }
    // An instrument plays what its MIDI input gets; a plug-in with neither
    // audio nor MIDI coming in would only ever make the same sound.
    if (description.numInputChannels == 0 && !created.instance->acceptsMidi()) {
        // Whether it takes MIDI is asked of the instance, so the plug-in has to be made before it
        // can be refused. `found` and `uri` stay set.
        created.instance.reset();
        created.problem = "it has no audio input and no MIDI input (a generator)";
    }
    return created;
}

juce::MemoryBlock lv2StateOf(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation(state);
    return state;
}

bool restoreLv2State(juce::AudioPluginInstance& instance, const std::string& uri, const juce::MemoryBlock& state)
{
    const std::string text(static_cast<const char*>(state.getData()), state.getSize());
    // The check comes before the instance is touched, which is what leaves it unchanged on a
    // refusal. c_str() ends the text at the first zero byte, while the instance below gets the
    // whole block.
    const std::optional<std::string> statePlugin = lv2::pluginOfState(text.c_str());
    if (!statePlugin || *statePlugin != uri)
        return false;
    instance.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return true;
}

bool applyLv2Preset(juce::AudioPluginInstance& instance, const std::string& uri, const std::string& nameOrUri)
{
    std::string label = nameOrUri;
    if (lv2::isPluginUri(nameOrUri)) {
        // JUCE offers the presets as programs by label: the URI's label.
        std::vector<std::string> folders = jucesOwnLv2Folders();
        for (const std::string& folder : lv2::searchFolders())
            folders.push_back(folder);
        // This world is built anew for each preset given by URI; a label goes straight to the
        // program search.
        lv2::World world = lv2::worldOfFolders(folders);
        const std::optional<lv2::PluginFacts> facts = lv2::factsOf(world, uri);
        if (!facts)
            return false;
        const auto preset = std::find_if(facts->presets.begin(), facts->presets.end(),
                                         [&](const lv2::Preset& p) { return p.uri == nameOrUri; });
        if (preset == facts->presets.end())
            return false;
        label = preset->label;
    }
    const juce::String wanted = juce::String::fromUTF8(label.data(), static_cast<int>(label.size()));
    // The match is exact, case included, and the first program wins when two share a label.
    for (int program = 0; program < instance.getNumPrograms(); ++program)
        if (instance.getProgramName(program) == wanted) {
            instance.setCurrentProgram(program);
            return true;
        }
    return false;
}

bool isLv2Instance(juce::AudioPluginInstance& instance)
{
    // A VST3 instance is told by its extensions first: JUCE 7.0.5's VST3
    // instances make their description anew when asked, and LeakSanitizer
    // finds their component holders left over afterwards.
    struct Vst3Seen final : juce::ExtensionsVisitor {
        bool vst3 = false;
        void visitVST3Client(const VST3Client&) override { vst3 = true; }
    } seen;
    instance.getExtensions(seen);
    // The order matters: for a VST3 instance the && stops before getPluginDescription is called.
    return !seen.vst3 && instance.getPluginDescription().pluginFormatName == "LV2";
}

#else

// Completes the type for this build; `data` stays null, as makeLv2Hosting does nothing here.
struct Lv2HostingData {};

bool lv2Hosted()
{
    return false;
}

bool isLv2PluginUri(const std::string&)
{
    return false;
}

void makeLv2Hosting(Lv2Hosting&, const std::vector<std::string>&) {}

Lv2Created createLv2Plugin(Lv2Hosting&, const std::string&, const std::string&, double, int)
{
    Lv2Created created;
    created.problem = "LV2 is not hosted in this build";
    return created;
}

juce::MemoryBlock lv2StateOf(juce::AudioPluginInstance&)
{
    return {};
}

bool restoreLv2State(juce::AudioPluginInstance&, const std::string&, const juce::MemoryBlock&)
{
    return false;
}

bool applyLv2Preset(juce::AudioPluginInstance&, const std::string&, const std::string&)
{
    return false;
}

bool isLv2Instance(juce::AudioPluginInstance&)
{
    return false;
}

#endif

}  // namespace tarvo
