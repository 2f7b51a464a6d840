// The process's one LV2 hosting (Linux): JUCE's LV2 format and the lilv
// world it keeps inside, made once and shared by every chain the process
// loads (a group bridge's members included), with its temporary folder.
// A bundle named by its path is read before the standard folders, so that
// its plug-ins are that bundle's, not an installed release's of the same
// URI. Everything here runs on the message thread.
#pragma once

#if JUCE_PLUGINHOST_LV2

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarvo {

struct OwnTemporaryFolder {
    std::string path;  // made with mkdtemp (0700); empty when none could be made
    OwnTemporaryFolder();
    ~OwnTemporaryFolder();
    OwnTemporaryFolder(const OwnTemporaryFolder&) = delete;
    OwnTemporaryFolder& operator=(const OwnTemporaryFolder&) = delete;
};

struct Lv2HostingData {
    OwnTemporaryFolder temporary;  // goes last, after the format removed its own
    std::unique_ptr<juce::LV2PluginFormat> format;
    void* world = nullptr;                // the format's LilvWorld (the format owns it)
    std::set<std::string> readBundles;    // bundle folders the world has read
    std::set<std::string> readFolders;    // folders whose bundles it has read
    std::map<std::string, std::string> notOwn;  // a bundle named by path whose plug-in is another's here, and why
};

// The folders JUCE's format reads itself as it is made (its rule, for this
// platform).
std::vector<std::string> jucesOwnLv2Folders();

// The hosting of this process: the one made already, else one made now
// with `bundles` (folders named by path) read first. Made while no thread of
// a plug-in's may read the environment (the format is made with TMPDIR
// pointed at the hosting's own folder).
std::shared_ptr<Lv2HostingData> processLv2Hosting(const std::vector<std::string>& bundles);

// A bundle named by path: read (with the rest of its folder) if it was not,
// and whether the world's plug-ins of these URIs are that bundle's. Empty
// when they are; else why not.
std::string ownPluginsOf(Lv2HostingData& data, const std::string& bundle, const std::vector<std::string>& uris);

}  // namespace tarvo

#endif
