#include "engine/lv2_hosting.h"

#if JUCE_PLUGINHOST_LV2
#include "engine/lv2_catalogue.h"
#include "platform/engine_side.h"
#include "platform/platform.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>
#endif

namespace tarvo {

#if JUCE_PLUGINHOST_LV2

namespace {

constexpr const char* ownFolderPrefix = "tarvo_lv2_";

// JUCE's LV2 format writes LV2's own vocabulary bundles (600 kB) into a
// temporary folder while it lives and removes it when it goes, so a process
// that crashes or is killed (a plug-in's fault, which the bridge and the
// scanner are built to survive) would leave one behind every time. The
// format is made with the temporary folder pointed at one of this
// process's own; each process that makes one first removes those of
// processes no longer running.
struct OwnTemporaryFolder {
    juce::File folder;

    OwnTemporaryFolder()
    {
        const juce::File base = juce::File::getSpecialLocation(juce::File::tempDirectory);
        for (const juce::File& stale : base.findChildFiles(juce::File::findDirectories, false,
                                                           juce::String(ownFolderPrefix) + "*")) {
            const juce::String pid = stale.getFileName().fromFirstOccurrenceOf(ownFolderPrefix, false, false);
            if (pid.containsOnly("0123456789") && pid.isNotEmpty()
                && !processAlive(static_cast<std::uint32_t>(pid.getLargeIntValue())))
                stale.deleteRecursively();
        }
        folder = base.getChildFile(ownFolderPrefix + juce::String(currentProcessId()));
        folder.createDirectory();
    }
    ~OwnTemporaryFolder() { folder.deleteRecursively(); }
};

// The format, made while TMPDIR names our own folder, and put back after.
std::unique_ptr<juce::LV2PluginFormat> makeFormat(const juce::File& temporary)
{
    const std::string path = temporary.getFullPathName().toStdString();
    const std::unique_ptr<std::string> before = replaceEnvironmentVariable("TMPDIR", &path);
    auto format = std::make_unique<juce::LV2PluginFormat>();
    replaceEnvironmentVariable("TMPDIR", before.get());
    return format;
}

}  // namespace

struct Lv2HostingData {
    OwnTemporaryFolder temporary;  // goes last, after the format removed its own
    std::unique_ptr<juce::LV2PluginFormat> format = makeFormat(temporary.folder);  // reads JUCE's own folders
    std::set<std::string> readFolders;
    bool searchRead = false;
};

namespace {

// The folders JUCE's format reads when it is made (its rule, for this
// platform), so that they are not read again: lilv says so on standard
// error for every plug-in it reads twice.
std::vector<std::string> jucesOwnFolders()
{
    const juce::String home = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName();
    if (juce::File("/usr/lib64/lv2").exists() || juce::File("/usr/local/lib64/lv2").exists())
        return {(home + "/.lv2").toStdString(), "/usr/lib64/lv2", "/usr/local/lib64/lv2"};
    return {(home + "/.lv2").toStdString(), "/usr/lib/lv2", "/usr/local/lib/lv2"};
}

Lv2HostingData& dataOf(Lv2Hosting& hosting)
{
    if (hosting.data == nullptr) {
        hosting.data = std::make_shared<Lv2HostingData>();
        for (const std::string& folder : jucesOwnFolders())
            hosting.data->readFolders.insert(folder);
    }
    return *hosting.data;
}

void readFolders(Lv2HostingData& data, const std::vector<std::string>& folders)
{
    juce::FileSearchPath unread;
    for (const std::string& folder : folders)
        if (data.readFolders.insert(folder).second)
            unread.add(juce::File(folder));
    if (unread.getNumPaths() > 0)
        data.format->searchPathsForPlugins(unread, false, false);
}

// The URI a slot's path and "uri" name, with the folders it may be in read;
// empty with `problem` when there is none.
std::string pluginUriFor(Lv2HostingData& data, const std::string& path, const std::string& uri, std::string& problem)
{
    if (!data.searchRead) {
        data.searchRead = true;
        readFolders(data, lv2::searchFolders());
    }
    if (lv2::isPluginUri(path))
        return path;
    const std::string bundle = lv2::bundleFolder(path);
    if (!juce::File(bundle).isDirectory()) {
        problem = "no such plug-in or bundle folder";
        return {};
    }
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
    readFolders(data, {juce::File(bundle).getParentDirectory().getFullPathName().toStdString()});
    return uri.empty() ? uris.front() : uri;
}

}  // namespace

bool lv2Hosted()
{
    return true;
}

void makeLv2Hosting(Lv2Hosting& hosting)
{
    dataOf(hosting);
}

Lv2Created createLv2Plugin(Lv2Hosting& hosting, const std::string& path, const std::string& uri, double sampleRate,
                           int blockSize)
{
    Lv2Created created;
    Lv2HostingData& data = dataOf(hosting);
    created.uri = pluginUriFor(data, path, uri, created.problem);
    if (created.uri.empty())
        return created;
    juce::OwnedArray<juce::PluginDescription> found;
    data.format->findAllTypesForFile(found, juce::String::fromUTF8(created.uri.c_str()));
    if (found.isEmpty()) {
        created.problem = "no such plug-in";
        return created;
    }
    created.found = true;
    const juce::PluginDescription& description = *found.getFirst();
    if (description.numInputChannels == 0) {
        created.problem = "it has no audio input (an instrument or a generator)";
        return created;
    }
    juce::String error;
    created.instance = data.format->createInstanceFromDescription(description, sampleRate, blockSize, error);
    if (created.instance == nullptr)
        created.problem = error.isNotEmpty() ? error.toStdString() : "the plug-in could not be made";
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
        std::vector<std::string> folders = jucesOwnFolders();
        for (const std::string& folder : lv2::searchFolders())
            folders.push_back(folder);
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
    return !seen.vst3 && instance.getPluginDescription().pluginFormatName == "LV2";
}

#else

struct Lv2HostingData {};

bool lv2Hosted()
{
    return false;
}

void makeLv2Hosting(Lv2Hosting&) {}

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
