/*
 * Reads LV2 bundles through lilv and copies what they say about their plug-ins into plain values
 * that need no lilv to use. A world is filled first, from whole search folders or from a single
 * bundle, and is then asked which plug-ins a bundle holds and for the facts of one of them.
 * Folders are compared as absolute paths without a trailing slash, so both sides of a comparison
 * have to pass through the same helpers. Nodes that lilv hands over are wrapped in an owner, while
 * borrowed ones are copied to strings before their source goes. The functions that take a void
 * pointer work on a lilv world the caller owns.
 */
#include "engine/lv2_catalogue.h"

#include "job/lv2_folders.h"

#include <juce_core/juce_core.h>
#include <lilv/lilv.h>

#include <algorithm>
#include <map>
#include <set>

namespace tarvo::lv2 {

namespace {

constexpr const char* lv2Core = "http://lv2plug.in/ns/lv2core#";
constexpr const char* presetClass = "http://lv2plug.in/ns/ext/presets#Preset";
constexpr const char* ontologyClass = "http://www.w3.org/2002/07/owl#Ontology";
constexpr const char* unitsUnit = "http://lv2plug.in/ns/extensions/units#unit";
constexpr const char* unitsSymbol = "http://lv2plug.in/ns/extensions/units#symbol";
constexpr const char* rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";

std::string core(const char* term)
{
    return std::string(lv2Core) + term;
}

// An owned lilv node, freed when it goes.
struct Node {
    LilvNode* node = nullptr;
    explicit Node(LilvNode* owned) : node(owned) {}
    // A copy would free the same lilv node twice.
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { lilv_node_free(node); }
    const LilvNode* get() const { return node; }
};

// Copies the text out of a node, which stays the caller's to free; a null node gives an empty
// string.
std::string textOf(const LilvNode* node)
{
    if (node == nullptr)
        return {};
    const char* text = lilv_node_as_string(node);
    return text != nullptr ? text : "";
}

// Integers count as numbers too, since Turtle data may write a bound as 1 rather than 1.0. A
// missing node or one of another type gives `otherwise`.
float numberOf(const LilvNode* node, float otherwise)
{
    if (node == nullptr || !(lilv_node_is_float(node) || lilv_node_is_int(node)))
        return otherwise;
    return lilv_node_as_float(node);
}

// The size check keeps the root folder: "/" stays "/", while "/a/b//" becomes "/a/b".
std::string withoutTrailingSlash(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Bundle URIs end in a slash, which is removed here so that the result compares equal to what
// bundleFolder gives. A URI that is not a file's gives an empty string.
std::string folderOfFileUri(const LilvNode* uri)
{
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    if (path == nullptr)
        return {};
    std::string folder = withoutTrailingSlash(path);
    // lilv allocated the path, so lilv has to free it, after the copy above is made.
    lilv_free(path);
    return folder;
}

// The symbol of the units the LV2 units extension defines, for worlds that
// do not hold its data (Debian ships it only with lv2-dev).
std::string unitSymbol(const std::string& unitUri)
{
    static const std::map<std::string, std::string> known = {
        {"bar", "bars"}, {"beat", "beats"}, {"bpm", "BPM"}, {"cent", "ct"}, {"cm", "cm"}, {"db", "dB"},
        {"degree", "deg"}, {"frame", "frames"}, {"hz", "Hz"}, {"inch", "in"}, {"khz", "kHz"}, {"km", "km"},
        {"m", "m"}, {"mhz", "MHz"}, {"midiNote", "note"}, {"mile", "mi"}, {"min", "min"}, {"mm", "mm"},
        {"ms", "ms"}, {"oct", "oct"}, {"pc", "%"}, {"s", "s"}, {"semitone12TET", "semi"}, {"coef", ""}};
    // The part after the last '#' is looked up: a URI ending in "#db" gives "dB". A term the table
    // lacks is shown as it stands, and a URI without '#' is looked up whole.
    const std::size_t hash = unitUri.rfind('#');
    const std::string term = hash == std::string::npos ? unitUri : unitUri.substr(hash + 1);
    const auto found = known.find(term);
    return found != known.end() ? found->second : term;
}

// Takes the port's first unit; a port without one, or whose unit is not named by a URI, gets an
// empty string.
std::string unitOf(LilvWorld* world, const LilvPlugin* plugin, const LilvPort* port)
{
    const Node unitPredicate(lilv_new_uri(world, unitsUnit));
    LilvNodes* units = lilv_port_get_value(plugin, port, unitPredicate.get());
    std::string unit;
    if (units != nullptr && lilv_nodes_size(units) > 0) {
        const LilvNode* first = lilv_nodes_get_first(units);
        if (lilv_node_is_uri(first)) {
            // A unit of the plug-in's own, or one the world knows, says its symbol.
            const Node symbolPredicate(lilv_new_uri(world, unitsSymbol));
            // lilv_world_get returns a node the caller owns, unlike the borrowed `first`, hence
            // the wrapper.
            const Node symbol(lilv_world_get(world, first, symbolPredicate.get(), nullptr));
            unit = symbol.get() != nullptr ? textOf(symbol.get()) : unitSymbol(lilv_node_as_uri(first));
        }
    }
    lilv_nodes_free(units);
    return unit;
}

// Gathers what a host shows for one control: names, range, kind, unit and named values. Strings
// are copied, so the result does not depend on the world staying alive.
Port describePort(LilvWorld* world, const LilvPlugin* plugin, const LilvPort* port)
{
    Port info;
    info.symbol = textOf(lilv_port_get_symbol(plugin, port));
    const Node name(lilv_port_get_name(plugin, port));
    info.name = textOf(name.get());
    // These start as null because a port need not state a default, minimum or maximum; the nodes
    // lilv does fill in are ours and go to the owners below.
    LilvNode* defaultNode = nullptr;
    LilvNode* minimumNode = nullptr;
    LilvNode* maximumNode = nullptr;
    lilv_port_get_range(plugin, port, &defaultNode, &minimumNode, &maximumNode);
    const Node defaultValue(defaultNode), minimum(minimumNode), maximum(maximumNode);
    // A port without bounds is taken as 0 to 1. The default is read last because it falls back to
    // the minimum: with a minimum of -12 and no default stated, it is -12.
    info.minimum = numberOf(minimum.get(), 0.0f);
    info.maximum = numberOf(maximum.get(), 1.0f);
    info.defaultValue = numberOf(defaultValue.get(), info.minimum);
    const Node integer(lilv_new_uri(world, core("integer").c_str()));
    const Node toggled(lilv_new_uri(world, core("toggled").c_str()));
    info.integer = lilv_port_has_property(plugin, port, integer.get());
    info.toggled = lilv_port_has_property(plugin, port, toggled.get());
    info.unit = unitOf(world, plugin, port);
    LilvScalePoints* points = lilv_port_get_scale_points(plugin, port);
    LILV_FOREACH (scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        info.scalePoints.emplace_back(numberOf(lilv_scale_point_get_value(point), 0.0f),
                                      textOf(lilv_scale_point_get_label(point)));
    }
    lilv_scale_points_free(points);
    // lilv's collections promise no useful order, so the points are sorted to come out the same on
    // each run.
    std::sort(info.scalePoints.begin(), info.scalePoints.end());
    return info;
}

std::vector<Preset> presetsOf(LilvWorld* world, const LilvPlugin* plugin)
{
    std::vector<Preset> presets;
    const Node presetType(lilv_new_uri(world, presetClass));
    const Node label(lilv_new_uri(world, rdfsLabel));
    LilvNodes* related = lilv_plugin_get_related(plugin, presetType.get());
    LILV_FOREACH (nodes, i, related) {
        const LilvNode* preset = lilv_nodes_get(related, i);
        // A manifest may only point to the file that holds a preset's label; the resource has to
        // be loaded before the label is asked for. This adds data to the world.
        lilv_world_load_resource(world, preset);
        const Node name(lilv_world_get(world, preset, label.get(), nullptr));
        presets.push_back({lilv_node_as_uri(preset), textOf(name.get())});
    }
    lilv_nodes_free(related);
    // Presets that share a label are ordered by URI, so the list does not change between runs.
    std::sort(presets.begin(), presets.end(),
              [](const Preset& a, const Preset& b) { return a.label != b.label ? a.label < b.label : a.uri < b.uri; });
    return presets;
}

// Minor 4 and micro 2 give "4.2", and minor 4 alone gives "4.0". Without a minor version the
// result is empty, even if a micro version is stated.
std::string versionOf(LilvWorld* world, const LilvPlugin* plugin)
{
    const Node minor(lilv_new_uri(world, core("minorVersion").c_str()));
    const Node micro(lilv_new_uri(world, core("microVersion").c_str()));
    LilvNodes* minors = lilv_plugin_get_value(plugin, minor.get());
    LilvNodes* micros = lilv_plugin_get_value(plugin, micro.get());
    std::string version;
    if (minors != nullptr && lilv_nodes_size(minors) > 0)
        version = std::to_string(lilv_node_as_int(lilv_nodes_get_first(minors))) + "."
                  + std::to_string(micros != nullptr && lilv_nodes_size(micros) > 0
                                       ? lilv_node_as_int(lilv_nodes_get_first(micros))
                                       : 0);
    lilv_nodes_free(minors);
    lilv_nodes_free(micros);
    return version;
}

// The URID map a state needs while it is read: numbers for URIs, kept
// only as long as the reading.
struct UridMap {
    std::vector<std::string> uris;
    // The feature holds this object's own address, so a map must stay where it was made while lilv
    // uses it.
    LV2_URID_Map feature{this, &UridMap::map};

    // A URI seen before gets its earlier number back. Numbers are the position plus one, so the
    // first URI gets 1, because 0 is not a valid URID in LV2.
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<UridMap*>(handle);
        for (std::size_t i = 0; i < self.uris.size(); ++i)
            if (self.uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        self.uris.emplace_back(uri);
        return static_cast<LV2_URID>(self.uris.size());
    }
};

}  // namespace

// Owns the lilv world; plug-ins, ports and classes borrowed from it are valid only while it lives.
struct WorldData {
    LilvWorld* world = lilv_world_new();
    ~WorldData() { lilv_world_free(world); }
};

// The constructor, moves and destructor are defined here, where WorldData is complete, as the
// unique_ptr to it requires.
World::World() : data(std::make_unique<WorldData>()) {}
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;
World::~World() = default;

// Gives the folders that exist, in the order of the candidates. Relative ones are taken against
// the working directory, and a folder named twice, with or without a trailing slash, keeps its
// first place.
std::vector<std::string> searchFolders()
{
    const std::vector<std::string> candidates = lv2FolderCandidates(
        juce::SystemStats::getEnvironmentVariable("LV2_PATH", {}).toStdString(),
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toStdString());
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const std::string& candidate : candidates) {
        const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(candidate);
        const std::string absolute = withoutTrailingSlash(folder.getFullPathName().toStdString());
        if (folder.isDirectory() && seen.insert(absolute).second)
            folders.push_back(absolute);
    }
    return folders;
}

// An existing folder wins over the URI reading, so a relative path that happens to look like a URI
// still works as a path.
bool isPluginUri(const std::string& path)
{
    return hasUriScheme(path) && !juce::File::getCurrentWorkingDirectory().getChildFile(path).isDirectory();
}

// The form in which bundles are compared: with "/work" as the working directory, "fx/a.lv2/"
// becomes "/work/fx/a.lv2". The folder need not exist.
std::string bundleFolder(const std::string& path)
{
    return withoutTrailingSlash(juce::File::getCurrentWorkingDirectory()
                                    .getChildFile(juce::String::fromUTF8(path.data(), static_cast<int>(path.size())))
                                    .getFullPathName()
                                    .toStdString());
}

// Looks at direct subfolders only, and sorts them because the order a file system lists them in
// may differ between machines.
std::vector<std::string> bundlesIn(const std::string& folder)
{
    std::vector<std::string> bundles;
    for (const juce::File& bundle : juce::File(folder).findChildFiles(juce::File::findDirectories, false))
        bundles.push_back(withoutTrailingSlash(bundle.getFullPathName().toStdString()));
    std::sort(bundles.begin(), bundles.end());
    return bundles;
}

void loadBundle(void* lilvWorld, const std::string& bundle)
{
    auto* world = static_cast<LilvWorld*>(lilvWorld);
    // lilv expects a bundle's URI to end in a slash, as files in the bundle are resolved against
    // it; bundleFolder has removed it, so it is put back.
    const std::string folder = bundleFolder(bundle) + "/";
    const Node uri(lilv_new_file_uri(world, nullptr, folder.c_str()));
    if (uri.get() != nullptr)
        lilv_world_load_bundle(world, uri.get());
}

// The result is in bundleFolder's form, or empty when the world does not hold the plug-in.
std::string bundleOfPlugin(void* lilvWorld, const std::string& uri)
{
    auto* world = static_cast<LilvWorld*>(lilvWorld);
    const Node pluginUri(lilv_new_uri(world, uri.c_str()));
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri.get());
    return plugin != nullptr ? folderOfFileUri(lilv_plugin_get_bundle_uri(plugin)) : std::string();
}

namespace {

// LV2's own extensions whose definitions the catalogue reads: the plug-in
// classes (the core) and the units' symbols.
constexpr const char* definedExtensions[] = {"http://lv2plug.in/ns/lv2core", "http://lv2plug.in/ns/extensions/units"};

// The extensions' own definitions, read from the rdfs:seeAlso files their
// manifests name, as lilv_world_load_all does once every bundle is in: LV2's
// own extensions named above, and every ontology a manifest declares (as a
// vocabulary of units of a maker's own may be).
void loadExtensionDefinitions(LilvWorld* world)
{
    for (const char* extension : definedExtensions) {
        const Node resource(lilv_new_uri(world, extension));
        lilv_world_load_resource(world, resource.get());
    }
    const Node type(lilv_new_uri(world, LILV_NS_RDF "type"));
    const Node ontology(lilv_new_uri(world, ontologyClass));
    LilvNodes* ontologies = lilv_world_find_nodes(world, nullptr, type.get(), ontology.get());
    // The matches were collected before this loop, so the data each load adds does not change what
    // is walked.
    LILV_FOREACH (nodes, i, ontologies)
        lilv_world_load_resource(world, lilv_nodes_get(ontologies, i));
    lilv_nodes_free(ontologies);
}

}  // namespace

World worldOfFolders(const std::vector<std::string>& folders, const std::vector<std::string>& first)
{
    // Bundle by bundle rather than lilv_world_load_all, so that no bundle is
    // read twice (lilv says so for each of its plug-ins); the extensions'
    // definitions and the plug-in classes once, at the end, as load_all would.
    World world;
    // Holds the bundles already read, in bundleFolder's form. If `first` names "fx/a.lv2/" under
    // "/work", the same bundle found later in "/work/fx" is skipped. Names from bundlesIn have
    // that form already.
    std::set<std::string> read;
    for (const std::string& bundle : first)
        if (read.insert(bundleFolder(bundle)).second)
            loadBundle(world.data->world, bundle);
    for (const std::string& folder : folders)
        for (const std::string& bundle : bundlesIn(folder))
            if (read.insert(bundle).second)
                loadBundle(world.data->world, bundle);
    loadExtensionDefinitions(world.data->world);
    lilv_world_load_plugin_classes(world.data->world);
    return world;
}

// The extensions' definitions are not loaded here, so a standard unit gets its symbol from the
// table in unitSymbol.
World worldOfBundle(const std::string& bundle)
{
    World world;
    loadBundle(world.data->world, bundle);
    return world;
}

// The world may hold other bundles too, so plug-ins are picked by comparing folders, not by taking
// all of them.
std::vector<std::string> pluginsOfBundle(World& world, const std::string& bundle)
{
    const std::string folder = bundleFolder(bundle);
    std::vector<std::string> uris;
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.data->world);
    LILV_FOREACH (plugins, i, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
        if (folderOfFileUri(lilv_plugin_get_bundle_uri(plugin)) == folder)
            uris.emplace_back(lilv_node_as_uri(lilv_plugin_get_uri(plugin)));
    }
    return uris;
}

// Gives nothing when the world does not hold the plug-in. The world is not const because reading
// the presets loads their files into it.
std::optional<PluginFacts> factsOf(World& world, const std::string& uri)
{
    LilvWorld* lilv = world.data->world;
    const Node pluginUri(lilv_new_uri(lilv, uri.c_str()));
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(lilv), pluginUri.get());
    if (plugin == nullptr)
        return std::nullopt;
    PluginFacts facts;
    facts.uri = uri;
    facts.bundle = folderOfFileUri(lilv_plugin_get_bundle_uri(plugin));
    const Node name(lilv_plugin_get_name(plugin));
    facts.name = textOf(name.get());
    const Node maker(lilv_plugin_get_author_name(plugin));
    facts.maker = textOf(maker.get());
    facts.version = versionOf(lilv, plugin);
    if (const LilvPluginClass* pluginClass = lilv_plugin_get_class(plugin))
        facts.category = textOf(lilv_plugin_class_get_label(pluginClass));
    facts.reportsLatency = lilv_plugin_has_latency(plugin);
    const Node controlPort(lilv_new_uri(lilv, core("ControlPort").c_str()));
    const Node inputPort(lilv_new_uri(lilv, core("InputPort").c_str()));
    for (std::uint32_t p = 0; p < lilv_plugin_get_num_ports(plugin); ++p) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
        // Keeps ports that are both control and input, the ones a host can set; audio ports and
        // control outputs such as meters are passed over.
        if (lilv_port_is_a(plugin, port, controlPort.get()) && lilv_port_is_a(plugin, port, inputPort.get()))
            facts.controls.push_back(describePort(lilv, plugin, port));
    }
    facts.presets = presetsOf(lilv, plugin);
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    LILV_FOREACH (nodes, i, required)
        facts.requiredFeatures.push_back(textOf(lilv_nodes_get(required, i)));
    lilv_nodes_free(required);
    return facts;
}

// Finds which plug-in a saved state belongs to without loading a bundle: the state's text names
// its plug-in, so an empty world is enough. Gives nothing when the text does not parse or names no
// plug-in URI.
std::optional<std::string> pluginOfState(const std::string& stateText)
{
    World world;
    UridMap map;
    LilvState* state = lilv_state_new_from_string(world.data->world, &map.feature, stateText.c_str());
    if (state == nullptr)
        return std::nullopt;
    const LilvNode* plugin = lilv_state_get_plugin_uri(state);
    std::optional<std::string> uri;
    if (plugin != nullptr && lilv_node_is_uri(plugin))
        uri = lilv_node_as_uri(plugin);
    lilv_state_free(state);
    return uri;
}

}  // namespace tarvo::lv2
