/*
 * Writes chain and wrapper descriptions as JSON text and reads them back. Both kinds share
 * writeControls and readControls, so a control has one form in either document, and a key changed
 * in a writer has to change in its reader as well. Reading is strict about structure: a parse
 * error, a missing list or a control with an unusable map gives nullopt for the whole document,
 * not a partial result. Single malformed points and scale points are skipped instead.
 */
#include "wrap/wrap_description.h"

#include "job/json_members.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <type_traits>

namespace tarvo::wrap {

namespace {

using json::flagOf;
using json::numberOf;
using json::textOf;

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Written so that wrap.json is told from any other JSON a folder may hold;
// another version is not read (the bundle is made again).
constexpr const char* madeBy = "tarvo_wrap";
constexpr int formatVersion = 1;

// The length is passed along, so a text that holds a zero character is written whole and not cut
// there.
void text(Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// A float as the shortest decimal that reads back as the same float's double.
void number(Writer& writer, const char* key, float value)
{
    writer.Key(key);
    writer.Double(static_cast<double>(value));
}

void flag(Writer& writer, const char* key, bool value)
{
    writer.Key(key);
    writer.Bool(value);
}

// The map is flattened into the control's object: its snap flag and its points are members beside
// the name and unit, and readControl puts them back into control.map.
void writeControl(Writer& writer, const ControlDescription& control)
{
    writer.StartObject();
    writer.Key("slot");
    writer.Uint(control.slot);
    writer.Key("index");
    writer.Uint(control.index);
    text(writer, "name", control.name);
    text(writer, "unit", control.unit);
    number(writer, "value", control.value);
    number(writer, "normalised", control.normalised);
    flag(writer, "integer", control.integer);
    flag(writer, "toggled", control.toggled);
    flag(writer, "enumeration", control.enumeration);
    flag(writer, "snap", control.map.snap);
    writer.Key("points");
    writer.StartArray();
    // Each point is a two-element array, plain first and normalised second, so (-60, 0) is written
    // as [-60.0, 0.0]. The order carries the meaning, as there are no keys inside.
    for (const ValuePoint& point : control.map.points) {
        writer.StartArray();
        writer.Double(static_cast<double>(point.plain));
        writer.Double(static_cast<double>(point.normalised));
        writer.EndArray();
    }
    writer.EndArray();
    writer.Key("scale_points");
    writer.StartArray();
    for (const auto& [value, label] : control.scalePoints) {
        writer.StartArray();
        writer.Double(static_cast<double>(value));
        writer.String(label.data(), static_cast<rapidjson::SizeType>(label.size()));
        writer.EndArray();
    }
    writer.EndArray();
    // Empty names are left out, so a description written before assignPortNames has run carries
    // none of these four members.
    if (!control.symbol.empty())
        text(writer, "symbol", control.symbol);
    if (!control.portName.empty())
        text(writer, "port_name", control.portName);
    if (!control.shownSymbol.empty())
        text(writer, "shown_symbol", control.shownSymbol);
    if (!control.shownName.empty())
        text(writer, "shown_name", control.shownName);
    writer.EndObject();
}

void writeControls(Writer& writer, const std::vector<ControlDescription>& controls)
{
    writer.Key("controls");
    writer.StartArray();
    for (const ControlDescription& control : controls)
        writeControl(writer, control);
    writer.EndArray();
}

// Checks the shape and the first element, which is a number in both kinds of pair. The second
// differs, a number for a map point and a text for a scale point, so the caller has to test it
// before reading it. The size is tested before the element is touched.
bool isPair(const rapidjson::Value& entry)
{
    return entry.IsArray() && entry.Size() == 2 && entry[0].IsNumber();
}

std::optional<ControlDescription> readControl(const rapidjson::Value& object)
{
    if (!object.IsObject())
        return std::nullopt;
    ControlDescription control;
    control.slot = numberOf<std::uint32_t>(object, "slot");
    control.index = numberOf<std::uint32_t>(object, "index");
    control.name = textOf(object, "name");
    control.unit = textOf(object, "unit");
    control.value = numberOf<float>(object, "value");
    control.normalised = numberOf<float>(object, "normalised");
    control.integer = flagOf(object, "integer");
    control.toggled = flagOf(object, "toggled");
    control.enumeration = flagOf(object, "enumeration");
    control.map.snap = flagOf(object, "snap");
    // A missing list leaves the map empty, which is a valid state: plain then counts as
    // normalised. Entries of the wrong shape are dropped here, and what remains is judged as a
    // whole below.
    const auto points = object.FindMember("points");
    if (points != object.MemberEnd() && points->value.IsArray())
        for (const rapidjson::Value& point : points->value.GetArray())
            if (isPair(point) && point[1].IsNumber())
                control.map.points.push_back(
                    {static_cast<float>(point[0].GetDouble()), static_cast<float>(point[1].GetDouble())});
    // The conversions search these points without checking them again, so a bad list has to stop
    // here. [[0, 0], [10, 1]] passes; [[0, 0], [0, 1]] fails because plain does not rise, and a
    // single point fails for being too few.
    if (!control.map.points.empty() && !isUsableMap(control.map))
        return std::nullopt;
    // Labels take no part in converting values, so a malformed one costs that label and not the
    // control.
    const auto scale = object.FindMember("scale_points");
    if (scale != object.MemberEnd() && scale->value.IsArray())
        for (const rapidjson::Value& point : scale->value.GetArray())
            if (isPair(point) && point[1].IsString())
                control.scalePoints.emplace_back(static_cast<float>(point[0].GetDouble()),
                                                 std::string(point[1].GetString(), point[1].GetStringLength()));
    control.symbol = textOf(object, "symbol");
    control.portName = textOf(object, "port_name");
    control.shownSymbol = textOf(object, "shown_symbol");
    control.shownName = textOf(object, "shown_name");
    return control;
}

// One bad control fails the list instead of being left out, because a control's position decides
// its port (firstControl + k) and a gap would move those after it. On failure `controls` may
// already hold the entries read so far; both callers then drop the description it belongs to. An
// empty list is accepted, a missing one is not.
bool readControls(const rapidjson::Value& object, std::vector<ControlDescription>& controls)
{
    const auto list = object.FindMember("controls");
    if (list == object.MemberEnd() || !list->value.IsArray())
        return false;
    for (const rapidjson::Value& entry : list->value.GetArray()) {
        std::optional<ControlDescription> control = readControl(entry);
        if (!control)
            return false;
        controls.push_back(std::move(*control));
    }
    return true;
}

// Copies the text out, since the buffer belongs to the calling function and ends with it.
std::string finish(const rapidjson::StringBuffer& buffer)
{
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

// "latency" appears at two levels: at the top it is the whole chain's, inside a slot that slot's
// own. The controls form one list beside the slots and not within them; the "slot" number in each
// ties it to its plug-in.
std::string chainToJson(const ChainDescription& chain)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("latency");
    writer.Int(chain.latency);
    writer.Key("slots");
    writer.StartArray();
    for (const SlotDescription& slot : chain.slots) {
        writer.StartObject();
        writer.Key("slot");
        writer.Uint(slot.slot);
        text(writer, "format", slot.format);
        text(writer, "name", slot.name);
        text(writer, "vendor", slot.vendor);
        text(writer, "category", slot.category);
        writer.Key("inputs");
        writer.Int(slot.inputs);
        writer.Key("outputs");
        writer.Int(slot.outputs);
        writer.Key("latency");
        writer.Int(slot.latency);
        flag(writer, "instrument", slot.instrument);
        flag(writer, "midi_input", slot.midiInput);
        text(writer, "uri", slot.uri);
        text(writer, "bundle", slot.bundle);
        writer.EndObject();
    }
    writer.EndArray();
    writeControls(writer, chain.controls);
    writer.EndObject();
    return finish(buffer);
}

std::optional<ChainDescription> chainFromJson(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    // The parse error is tested first, and the object type before any member lookup, because
    // FindMember requires an object.
    if (document.HasParseError() || !document.IsObject())
        return std::nullopt;
    ChainDescription chain;
    chain.latency = numberOf<int>(document, "latency");
    const auto slots = document.FindMember("slots");
    if (slots == document.MemberEnd() || !slots->value.IsArray())
        return std::nullopt;
    // An empty list gives a chain without slots. An entry that is not an object refuses the whole
    // text, so the slots returned match the list one for one.
    for (const rapidjson::Value& entry : slots->value.GetArray()) {
        if (!entry.IsObject())
            return std::nullopt;
        SlotDescription slot;
        slot.slot = numberOf<std::uint32_t>(entry, "slot");
        slot.format = textOf(entry, "format");
        slot.name = textOf(entry, "name");
        slot.vendor = textOf(entry, "vendor");
        slot.category = textOf(entry, "category");
        slot.inputs = numberOf<int>(entry, "inputs");
        slot.outputs = numberOf<int>(entry, "outputs");
        slot.latency = numberOf<int>(entry, "latency");
        slot.instrument = flagOf(entry, "instrument");
        slot.midiInput = flagOf(entry, "midi_input");
        slot.uri = textOf(entry, "uri");
        slot.bundle = textOf(entry, "bundle");
        chain.slots.push_back(std::move(slot));
    }
    if (!readControls(document, chain.controls))
        return std::nullopt;
    return chain;
}

std::string wrapToJson(const WrapDescription& wrap)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    text(writer, "made_by", madeBy);
    writer.Key("version");
    writer.Int(formatVersion);
    text(writer, "uri", wrap.uri);
    text(writer, "name", wrap.name);
    text(writer, "class", wrap.lv2Class);
    text(writer, "wrapped", wrap.wrapped);
    text(writer, "bridge", wrap.bridge);
    flag(writer, "instrument", wrap.instrument);
    // An instrument is written as taking MIDI even if midiInput was left false, which agrees with
    // portLayout giving every instrument a MIDI port. wrapFromJson applies the same rule on
    // reading, so the two flags cannot disagree in what it returns.
    flag(writer, "midi_input", wrap.midiInput || wrap.instrument);
    writeControls(writer, wrap.controls);
    writer.EndObject();
    return finish(buffer);
}

std::optional<WrapDescription> wrapFromJson(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    // These tests run left to right: the members are looked up once the text is known to be an
    // object. The version has to be equal, so a higher number is refused just like a lower one.
    if (document.HasParseError() || !document.IsObject() || textOf(document, "made_by") != madeBy
        || numberOf<int>(document, "version") != formatVersion)
        return std::nullopt;
    WrapDescription wrap;
    wrap.uri = textOf(document, "uri");
    wrap.name = textOf(document, "name");
    wrap.lv2Class = textOf(document, "class");
    wrap.wrapped = textOf(document, "wrapped");
    wrap.bridge = textOf(document, "bridge");
    wrap.instrument = flagOf(document, "instrument");
    wrap.midiInput = flagOf(document, "midi_input") || wrap.instrument;
    // The URI is the one text member required here, since an LV2 plug-in is identified by it; an
    // empty name or class does not stop the reading.
    if (wrap.uri.empty() || !readControls(document, wrap.controls))
        return std::nullopt;
    return wrap;
}

}  // namespace tarvo::wrap
