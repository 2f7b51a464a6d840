#include "engine/lv2_world.h"

#if JUCE_PLUGINHOST_LV2

#include "engine/lv2_catalogue.h"
#include "platform/engine_side.h"

#include <cstdlib>
#include <mutex>

// JUCE's LV2 format keeps its lilv world to itself, and reads its own
// folders into it as it is made. The link wraps lilv_world_new
// (-Wl,--wrap=lilv_world_new, see CMakeLists.txt): the world made while
// this file makes a format is handed over here, and the bundles named by
// path and the other search folders are read into it first, before JUCE's
// lilv_world_load_all reads its own folders, works out the plug-in classes
// and the extensions' definitions, once. (JUCE's searchPathsForPlugins would run
// load_all again, and lilv then makes every plug-in class anew and loses
// the ones it had: a leak for every bundle that defines a class of its own.)
struct LilvWorldImpl;
extern "C" LilvWorldImpl* __real_lilv_world_new(void);

namespace tarvo {
namespace {

struct WorldCapture {
    const std::vector<std::string>* first = nullptr;  // bundles, then folders, read before JUCE's
    const std::vector<std::string>* folders = nullptr;
    Lv2HostingData* data = nullptr;
};

thread_local WorldCapture* capturing = nullptr;

constexpr const char* ownFolderPrefix = "tarvo_lv2_";

}  // namespace

std::vector<std::string> jucesOwnLv2Folders()
{
    const juce::String home = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName();
    if (juce::File("/usr/lib64/lv2").exists() || juce::File("/usr/local/lib64/lv2").exists())
        return {(home + "/.lv2").toStdString(), "/usr/lib64/lv2", "/usr/local/lib64/lv2"};
    return {(home + "/.lv2").toStdString(), "/usr/lib/lv2", "/usr/local/lib/lv2"};
}

namespace {

std::string parentOf(const std::string& bundle)
{
    return juce::File(bundle).getParentDirectory().getFullPathName().toStdString();
}

void readBundle(Lv2HostingData& data, const std::string& bundle)
{
    if (data.readBundles.insert(bundle).second)
        lv2::loadBundle(data.world, bundle);
}

void readFolder(Lv2HostingData& data, const std::string& folder)
{
    if (!data.readFolders.insert(folder).second)
        return;
    for (const std::string& bundle : lv2::bundlesIn(folder))
        readBundle(data, bundle);
}

// A folder JUCE reads itself: its bundles come with JUCE's reading, and a
// bundle read twice makes lilv say so for each of its plug-ins.
bool inJucesFolders(const std::vector<std::string>& own, const std::string& bundle)
{
    const std::string parent = parentOf(bundle);
    for (const std::string& folder : own)
        if (juce::File(folder).getFullPathName().toStdString() == parent)
            return true;
    return false;
}

std::unique_ptr<juce::LV2PluginFormat> makeFormat(Lv2HostingData& data, const std::vector<std::string>& bundles)
{
    const std::vector<std::string> own = jucesOwnLv2Folders();
    std::vector<std::string> first, folders;
    for (const std::string& bundle : bundles)
        if (!inJucesFolders(own, bundle)) {
            first.push_back(bundle);
            folders.push_back(parentOf(bundle));
        }
    for (const std::string& folder : lv2::searchFolders())
        if (std::find(own.begin(), own.end(), folder) == own.end())
            folders.push_back(folder);
    for (const std::string& folder : own)
        data.readFolders.insert(juce::File(folder).getFullPathName().toStdString());

    WorldCapture capture{&first, &folders, &data};
    capturing = &capture;
    // JUCE writes LV2's own vocabulary bundles into a temporary folder of
    // its own inside the temporary folder it is given: ours.
    const std::unique_ptr<std::string> before =
        data.temporary.path.empty() ? nullptr : replaceEnvironmentVariable("TMPDIR", &data.temporary.path);
    auto format = std::make_unique<juce::LV2PluginFormat>();
    if (!data.temporary.path.empty())
        replaceEnvironmentVariable("TMPDIR", before.get());
    capturing = nullptr;
    return format;
}

std::mutex processMutex;
std::weak_ptr<Lv2HostingData> processHosting;

}  // namespace

OwnTemporaryFolder::OwnTemporaryFolder()
{
    // What a process of ours left behind when it was killed: only folders
    // this user owns (never one another user made, or a link), of a process
    // that is gone.
    const juce::File base(juce::String::fromUTF8(temporaryFolder().c_str()));
    for (const juce::File& stale :
         base.findChildFiles(juce::File::findDirectories, false, juce::String(ownFolderPrefix) + "*")) {
        const juce::String rest = stale.getFileName().fromFirstOccurrenceOf(ownFolderPrefix, false, false);
        const juce::String pid = rest.upToFirstOccurrenceOf("_", false, false);
        if (pid.isNotEmpty() && pid.containsOnly("0123456789") && isOwnFolder(stale.getFullPathName().toStdString())
            && !processAlive(static_cast<std::uint32_t>(pid.getLargeIntValue())))
            stale.deleteRecursively(false);
    }
    path = makePrivateFolder(ownFolderPrefix + std::to_string(currentProcessId()) + "_");
}

OwnTemporaryFolder::~OwnTemporaryFolder()
{
    if (!path.empty())
        juce::File(juce::String::fromUTF8(path.c_str())).deleteRecursively(false);
}

std::shared_ptr<Lv2HostingData> processLv2Hosting(const std::vector<std::string>& bundles)
{
    const std::lock_guard<std::mutex> lock(processMutex);
    if (std::shared_ptr<Lv2HostingData> made = processHosting.lock())
        return made;
    auto data = std::make_shared<Lv2HostingData>();
    std::vector<std::string> folders;
    for (const std::string& bundle : bundles)
        if (std::find(folders.begin(), folders.end(), lv2::bundleFolder(bundle)) == folders.end())
            folders.push_back(lv2::bundleFolder(bundle));
    data->format = makeFormat(*data, folders);
    processHosting = data;
    return data;
}

std::string ownPluginsOf(Lv2HostingData& data, const std::string& bundle, const std::vector<std::string>& uris)
{
    if (data.world == nullptr)
        return {};
    if (!data.readBundles.count(bundle) && !data.readFolders.count(parentOf(bundle))) {
        readBundle(data, bundle);
        readFolder(data, parentOf(bundle));
    }
    for (const std::string& uri : uris) {
        const std::string from = lv2::bundleOfPlugin(data.world, uri);
        if (!from.empty() && from != bundle)
            return "its plug-in " + uri + " is also in " + from + ", read before it or of a newer version, and LV2 "
                   "hosting loads one bundle per plug-in URI";
    }
    return {};
}

}  // namespace tarvo

// Called for every lilv world made in this program: the one JUCE makes
// while makeFormat runs on this thread is the hosting's.
extern "C" LilvWorldImpl* __wrap_lilv_world_new(void)
{
    LilvWorldImpl* world = __real_lilv_world_new();
    tarvo::WorldCapture* capture = tarvo::capturing;
    if (capture == nullptr || world == nullptr || capture->data->world != nullptr)
        return world;
    tarvo::Lv2HostingData& data = *capture->data;
    data.world = world;
    for (const std::string& bundle : *capture->first)
        tarvo::readBundle(data, bundle);
    for (const std::string& folder : *capture->folders)
        tarvo::readFolder(data, folder);
    return world;
}

#endif
