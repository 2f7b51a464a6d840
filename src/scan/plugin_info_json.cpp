/*
 * Turns scan results into JSON text and reads them back, using RapidJSON. The probe's answer, the
 * scan's answer and the cache all write a plug-in through writePluginMembers, so its members look
 * the same in each. On the way back, pluginsFromJson and cacheFromJson check the outer shape of
 * the text and then share readPlugins and readPlugin. A member's name links the two directions:
 * change it in the writer and the reader together, and raise cacheVersion when old caches no
 * longer fit. Calls share no state, as each builds its own buffer or document.
 */
#include "scan/plugin_info.h"

#include "job/json_members.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace tarvo::scan {

namespace {

using json::flagOf;
using json::numberOf;
using json::textOf;

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Writes one key and its string value, so the writer must be inside an open object. The length is
// passed explicitly, which keeps a zero byte within the text from cutting it short.
void text(Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void writeParameter(Writer& writer, const ParameterInfo& parameter)
{
    writer.StartObject();
    writer.Key("index");
    writer.Int(parameter.index);
    text(writer, "name", parameter.name);
    text(writer, "label", parameter.label);
    text(writer, "default", parameter.defaultText);
    writer.Key("default_normalized");
    writer.Double(parameter.defaultNormalized);
    text(writer, "min", parameter.minText);
    text(writer, "max", parameter.maxText);
    writer.Key("steps");
    writer.Int(parameter.steps);
    writer.Key("automatable");
    writer.Bool(parameter.automatable);
    // An empty list is left out altogether; the reader then leaves choices empty, so nothing is
    // lost in a round trip.
    if (!parameter.choices.empty()) {
        writer.Key("choices");
        writer.StartArray();
        for (const std::string& choice : parameter.choices)
            writer.String(choice.data(), static_cast<rapidjson::SizeType>(choice.size()));
        writer.EndArray();
    }
    writer.EndObject();
}

// Writes the members without the braces around them. The caller opens the object first and closes
// it afterwards, which lets scanToJson append "status" and "cached" to the same object.
void writePluginMembers(Writer& writer, const PluginInfo& plugin)
{
    text(writer, "format", plugin.format);
    text(writer, "path", plugin.path);
    text(writer, "uri", plugin.uri);
    text(writer, "name", plugin.name);
    text(writer, "vendor", plugin.vendor);
    text(writer, "version", plugin.version);
    text(writer, "category", plugin.category);
    text(writer, "uid", plugin.uid);
    text(writer, "identifier", plugin.identifier);
    writer.Key("inputs");
    writer.Int(plugin.inputs);
    writer.Key("outputs");
    writer.Int(plugin.outputs);
    writer.Key("stereo");
    // Derived from the two channel counts and not read back: 2 in and 2 out gives true, while an
    // instrument with 0 in and 2 out gives false.
    writer.Bool(plugin.inputs == 2 && plugin.outputs == 2);
    writer.Key("latency");
    writer.Int(plugin.latency);
    writer.Key("instrument");
    writer.Bool(plugin.instrument);
    writer.Key("midi_input");
    writer.Bool(plugin.midiInput);
    writer.Key("parameters");
    writer.StartArray();
    for (const ParameterInfo& parameter : plugin.parameters)
        writeParameter(writer, parameter);
    writer.EndArray();
    writer.Key("presets");
    writer.StartArray();
    for (const PresetInfo& preset : plugin.presets) {
        writer.StartObject();
        text(writer, "name", preset.name);
        text(writer, "uri", preset.uri);
        writer.EndObject();
    }
    writer.EndArray();
    // Present only when there is something to tell, unlike "parameters" and "presets", which
    // appear as [] when empty.
    if (!plugin.problem.empty())
        text(writer, "problem", plugin.problem);
}

void writePlugins(Writer& writer, const std::vector<PluginInfo>& plugins)
{
    writer.StartArray();
    for (const PluginInfo& plugin : plugins) {
        writer.StartObject();
        writePluginMembers(writer, plugin);
        writer.EndObject();
    }
    writer.EndArray();
}

// Expects a JSON object, because FindMember may not be called on any other kind of value;
// readPlugins checks this beforehand.
PluginInfo readPlugin(const rapidjson::Value& object)
{
    PluginInfo plugin;
    plugin.format = textOf(object, "format");
    if (plugin.format.empty())
        plugin.format = "VST3";  // a cache from before LV2
    plugin.path = textOf(object, "path");
    plugin.uri = textOf(object, "uri");
    plugin.problem = textOf(object, "problem");
    plugin.name = textOf(object, "name");
    plugin.vendor = textOf(object, "vendor");
    plugin.version = textOf(object, "version");
    plugin.category = textOf(object, "category");
    plugin.uid = textOf(object, "uid");
    plugin.identifier = textOf(object, "identifier");
    plugin.inputs = numberOf<int>(object, "inputs");
    plugin.outputs = numberOf<int>(object, "outputs");
    plugin.latency = numberOf<int>(object, "latency");
    plugin.instrument = flagOf(object, "instrument", false);
    plugin.midiInput = flagOf(object, "midi_input", false);
    // A missing "parameters", or one that is not an array, leaves the list empty and the plug-in
    // is still returned. Within the array, entries that are not objects are skipped.
    const auto parameters = object.FindMember("parameters");
    if (parameters != object.MemberEnd() && parameters->value.IsArray()) {
        for (const rapidjson::Value& entry : parameters->value.GetArray()) {
            if (!entry.IsObject())
                continue;
            ParameterInfo parameter;
            parameter.index = numberOf<int>(entry, "index");
            parameter.name = textOf(entry, "name");
            parameter.label = textOf(entry, "label");
            parameter.defaultText = textOf(entry, "default");
            parameter.defaultNormalized = numberOf<double>(entry, "default_normalized");
            parameter.minText = textOf(entry, "min");
            parameter.maxText = textOf(entry, "max");
            parameter.steps = numberOf<int>(entry, "steps");
            // Passes true, in line with ParameterInfo's own default, where the plug-in's flags
            // above pass false.
            parameter.automatable = flagOf(entry, "automatable", true);
            // Labels that are not strings are dropped and later ones move up: ["Low", 3, "High"]
            // is read as Low, High.
            const auto choices = entry.FindMember("choices");
            if (choices != entry.MemberEnd() && choices->value.IsArray())
                for (const rapidjson::Value& choice : choices->value.GetArray())
                    if (choice.IsString())
                        parameter.choices.emplace_back(choice.GetString(), choice.GetStringLength());
            plugin.parameters.push_back(std::move(parameter));
        }
    }
    const auto presets = object.FindMember("presets");
    if (presets != object.MemberEnd() && presets->value.IsArray())
        for (const rapidjson::Value& entry : presets->value.GetArray())
            if (entry.IsObject())
                plugin.presets.push_back({textOf(entry, "name"), textOf(entry, "uri")});
    return plugin;
}

// The caller must have checked that the value is an array, since GetArray requires one. An entry
// that is not an object is passed over without failing the rest.
std::vector<PluginInfo> readPlugins(const rapidjson::Value& array)
{
    std::vector<PluginInfo> plugins;
    for (const rapidjson::Value& entry : array.GetArray())
        if (entry.IsObject())
            plugins.push_back(readPlugin(entry));
    return plugins;
}

// To be called once the outermost array or object is closed. It copies the text out, so the result
// outlives the caller's local buffer.
std::string finish(const rapidjson::StringBuffer& buffer)
{
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

std::string pluginsToJson(const std::vector<PluginInfo>& plugins)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writePlugins(writer, plugins);
    return finish(buffer);
}

// Tells an unreadable answer from an empty one: "[]" gives an empty vector, while broken JSON or
// "{}" gives nullopt. The newline that finish adds is white space to the parser.
std::optional<std::vector<PluginInfo>> pluginsFromJson(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsArray())
        return std::nullopt;
    return readPlugins(document);
}

// Flattens bundles into one array: a good bundle with three plug-ins gives three objects, a good
// one with none gives nothing, and a failed one gives a single object even if its plugins list is
// filled.
std::string scanToJson(const std::vector<BundleScan>& bundles)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartArray();
    for (const BundleScan& bundle : bundles) {
        if (!bundle.ok) {
            writer.StartObject();
            text(writer, "path", bundle.path);
            text(writer, "status", "failed");
            text(writer, "reason", bundle.reason);
            writer.Key("cached");
            writer.Bool(bundle.fromCache);
            writer.EndObject();
            continue;
        }
        for (const PluginInfo& plugin : bundle.plugins) {
            writer.StartObject();
            writePluginMembers(writer, plugin);
            // Reports on the bundle, so a plug-in that carries a "problem" still gets "ok" here.
            text(writer, "status", "ok");
            writer.Key("cached");
            writer.Bool(bundle.fromCache);
            writer.EndObject();
        }
    }
    writer.EndArray();
    return finish(buffer);
}

// A cache of another version is not read: its bundles are scanned again.
// 2: plug-ins say whether they take MIDI and are instruments.
constexpr int cacheVersion = 2;

// Failed bundles are stored too, with their reason. fromCache is not written, as it describes one
// run and not the bundle.
std::string cacheToJson(const std::vector<BundleScan>& bundles)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("version");
    writer.Int(cacheVersion);
    writer.Key("bundles");
    writer.StartArray();
    for (const BundleScan& bundle : bundles) {
        writer.StartObject();
        text(writer, "path", bundle.path);
        writer.Key("size");
        writer.Uint64(bundle.size);
        writer.Key("modified");
        writer.Int64(bundle.modified);
        writer.Key("ok");
        writer.Bool(bundle.ok);
        text(writer, "reason", bundle.reason);
        writer.Key("plugins");
        writePlugins(writer, bundle.plugins);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return finish(buffer);
}

std::vector<BundleScan> cacheFromJson(const std::string& text)
{
    std::vector<BundleScan> bundles;
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject())
        return bundles;  // a damaged cache is only a slower scan
    const auto version = document.FindMember("version");
    const auto list = document.FindMember("bundles");
    // The order matters: each iterator is compared with the end before it is used, and IsInt comes
    // before GetInt, which requires an int. A version of 1, 3 or "2" gives an empty result.
    if (version == document.MemberEnd() || !version->value.IsInt() || version->value.GetInt() != cacheVersion
        || list == document.MemberEnd() || !list->value.IsArray())
        return bundles;
    for (const rapidjson::Value& entry : list->value.GetArray()) {
        if (!entry.IsObject())
            continue;
        BundleScan bundle;
        bundle.path = textOf(entry, "path");
        const auto size = entry.FindMember("size");
        // A size that is absent, negative or not a whole number becomes 0, and the entry is still
        // kept.
        bundle.size = size != entry.MemberEnd() && size->value.IsUint64() ? size->value.GetUint64() : 0;
        bundle.modified = numberOf<std::int64_t>(entry, "modified");
        bundle.ok = flagOf(entry, "ok", false);
        bundle.reason = textOf(entry, "reason");
        const auto plugins = entry.FindMember("plugins");
        if (plugins != entry.MemberEnd() && plugins->value.IsArray())
            bundle.plugins = readPlugins(plugins->value);
        // An entry without a path cannot be matched to a bundle, so it is dropped. Two entries
        // with the same path are both returned, in file order.
        if (!bundle.path.empty())
            bundles.push_back(std::move(bundle));
    }
    return bundles;
}

}  // namespace tarvo::scan
