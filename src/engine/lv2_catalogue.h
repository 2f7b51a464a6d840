// What the LV2 plug-ins' own data says, read with lilv in a world of ours
// beside JUCE's hosting (which keeps its world to itself): the folders to
// search, which plug-ins a bundle holds, a plug-in's factory presets with
// their URIs, its control ports with ranges and units, and whether a saved
// state is one for that plug-in. Nothing here loads a plug-in's binary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::lv2 {

// LV2_PATH's folders (':'-separated) when it is set, else ~/.lv2,
// /usr/local/lib/lv2, /usr/lib/lv2 and the multiarch folder; only those
// that exist, each once, absolute.
std::vector<std::string> searchFolders();

// A path that names a plug-in by its URI (a scheme and a colon, and no such
// folder on disk) rather than a bundle.
bool isPluginUri(const std::string& path);

// A bundle folder: the given path, absolute, without a trailing slash.
std::string bundleFolder(const std::string& path);

struct WorldData;

// A lilv world of our own. `loaded` folders are read whole; bundles one by
// one. Move-only; frees the world when it goes.
struct World {
    std::unique_ptr<WorldData> data;

    World();
    World(World&&) noexcept;
    World& operator=(World&&) noexcept;
    ~World();
};

// A world of every plug-in in `folders`, the bundles `first` read before
// them: of two bundles that hold the same plug-in the first read is the one
// the world keeps (unless the later one's version is newer, as lilv has it),
// so a bundle named by its path comes first. Read once, plug-in classes and
// the extensions' definitions included.
World worldOfFolders(const std::vector<std::string>& folders, const std::vector<std::string>& first = {});

// The bundle folders inside a folder (its subfolders, in name order).
std::vector<std::string> bundlesIn(const std::string& folder);

// Reads one bundle into a lilv world (a LilvWorld*: JUCE's, or ours).
void loadBundle(void* lilvWorld, const std::string& bundle);

// The folder of the bundle the world took the plug-in with this URI from;
// empty when it holds none.
std::string bundleOfPlugin(void* lilvWorld, const std::string& uri);
// A world of one bundle's data alone.
World worldOfBundle(const std::string& bundle);

// The URIs of the plug-ins a bundle holds, in lilv's order (by URI): only
// those of this bundle, whatever else the world holds.
std::vector<std::string> pluginsOfBundle(World& world, const std::string& bundle);

struct Preset {
    std::string uri;
    std::string label;
};

struct Port {
    std::string symbol;
    std::string name;
    std::string unit;  // "dB", "Hz", "ms", ... (empty: none given)
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultValue = 0.0f;
    bool integer = false;
    bool toggled = false;
    std::vector<std::pair<float, std::string>> scalePoints;  // value, label
};

struct PluginFacts {
    std::string uri;
    std::string bundle;  // the folder the world found it in
    std::string name;
    std::string maker;
    std::string version;  // "minor.micro", empty when not given
    std::string category;
    bool reportsLatency = false;
    std::vector<Port> controls;  // the control inputs, in port order
    std::vector<Preset> presets; // the factory presets, by label
    std::vector<std::string> requiredFeatures;
};

// What the world knows of the plug-in with this URI; nothing when it holds
// no such plug-in.
std::optional<PluginFacts> factsOf(World& world, const std::string& uri);

// The plug-in URI a saved state names; nothing when the text is no state
// lilv reads.
std::optional<std::string> pluginOfState(const std::string& stateText);

}  // namespace tarvo::lv2
