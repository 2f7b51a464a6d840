// The chain slot parser, on any bytes, against a reference built the plain
// way: RapidJSON's document tree, walked with the first-member rule. The
// reference takes each number's text as written (RapidJSON's numbers-as-text
// reading) and converts it with the C library's strtod: the nearest double,
// 0 for one too small for a double, an infinity for one too large (which the
// rule refuses). That is the rule the parser must follow, reached another
// way, so numbers compare exactly and a difference is the parser's fault.
#include "job/chain_slots.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using JsonValue = rapidjson::Document::ValueType;

// Builds the document as RapidJSON does, with every number's text turned
// into a double by strtod (the "C" locale: nothing here sets another).
struct StrtodNumbers : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StrtodNumbers> {
    rapidjson::Document& document;
    explicit StrtodNumbers(rapidjson::Document& into) : document(into) {}
    bool Null() { return document.Null(); }
    bool Bool(bool b) { return document.Bool(b); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        return document.Double(std::strtod(std::string(text, length).c_str(), nullptr));
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return document.String(text, length, copy); }
    bool StartObject() { return document.StartObject(); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document.Key(text, length, copy); }
    bool EndObject(rapidjson::SizeType count) { return document.EndObject(count); }
    bool StartArray() { return document.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return document.EndArray(count); }
};

struct Reference {
    rapidjson::Document document;
    rapidjson::ParseResult result;
    std::size_t consumed = 0;
};

void readReference(std::string_view text, Reference& reference)
{
    rapidjson::MemoryStream stream(text.data(), text.size());
    auto generate = [&](rapidjson::Document& into) {
        StrtodNumbers handler(into);
        rapidjson::Reader reader;
        reference.result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
        return !reference.result.IsError();
    };
    reference.document.Populate(generate);
    reference.consumed = stream.Tell();
}

const JsonValue* firstMember(const JsonValue& object, const char* key)
{
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member)
        if (std::strcmp(member->name.GetString(), key) == 0)
            return &member->value;
    return nullptr;
}

std::string textOf(const JsonValue& object, const char* key)
{
    const JsonValue* value = firstMember(object, key);
    return value != nullptr && value->IsString() ? std::string(value->GetString(), value->GetStringLength()) : std::string();
}

// A number the rule takes: not one too large for a double.
bool finiteNumber(const JsonValue& value)
{
    return value.IsNumber() && std::isfinite(value.GetDouble());
}

// The parser hands a number on as the shortest text of its double.
bool textIsNumber(const std::string& text, double expected)
{
    double value = 0.0;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec == std::errc() && read.ptr == text.data() + text.size() && value == expected;
}

// "parameters": every member in order, its value as the plug-in will read it.
bool sameParameters(const JsonValue& entry, const std::vector<tarvo::ParameterSetting>& settings)
{
    const JsonValue* parameters = firstMember(entry, "parameters");
    if (parameters == nullptr || !parameters->IsObject())
        return settings.empty();
    if (settings.size() != parameters->MemberCount())
        return false;
    std::size_t i = 0;
    for (auto member = parameters->MemberBegin(); member != parameters->MemberEnd(); ++member, ++i) {
        const tarvo::ParameterSetting& setting = settings[i];
        const JsonValue& value = member->value;
        if (setting.name != std::string(member->name.GetString(), member->name.GetStringLength()))
            return false;
        const bool usable = value.IsString() || finiteNumber(value) || value.IsBool();
        if (setting.usable != usable)
            return false;
        if (value.IsString() && setting.value != std::string(value.GetString(), value.GetStringLength()))
            return false;
        if (value.IsBool() && setting.value != (value.IsTrue() ? "1" : "0"))
            return false;
        if (finiteNumber(value) && !textIsNumber(setting.value, value.GetDouble()))
            return false;
    }
    return true;
}

// "automation": every member in order; usable only as [seconds, number]
// pairs in time order.
bool sameAutomation(const JsonValue& entry, const std::vector<tarvo::ParameterAutomation>& lanes)
{
    const JsonValue* automation = firstMember(entry, "automation");
    if (automation == nullptr || !automation->IsObject())
        return lanes.empty();
    if (lanes.size() != automation->MemberCount())
        return false;
    std::size_t i = 0;
    for (auto member = automation->MemberBegin(); member != automation->MemberEnd(); ++member, ++i) {
        const tarvo::ParameterAutomation& lane = lanes[i];
        if (lane.name != std::string(member->name.GetString(), member->name.GetStringLength()))
            return false;
        const JsonValue& list = member->value;
        bool usable = list.IsArray() && !list.Empty();
        std::vector<tarvo::AutomationPoint> points;
        if (list.IsArray()) {
            for (const JsonValue& pair : list.GetArray()) {
                if (!pair.IsArray() || pair.Size() != 2 || !finiteNumber(pair[0]) || !finiteNumber(pair[1])) {
                    usable = false;
                    continue;
                }
                if (!points.empty() && pair[0].GetDouble() < points.back().seconds)
                    usable = false;
                points.push_back({pair[0].GetDouble(), pair[1].GetDouble()});
            }
        }
        if (lane.usable != usable)
            return false;
        if (usable && (lane.points.size() != points.size()
                       || !std::equal(points.begin(), points.end(), lane.points.begin(), [](const auto& a, const auto& b) {
                              return a.seconds == b.seconds && a.value == b.value;
                          })))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tarvo::ChainParse parsed = tarvo::parseChain(text);
    if (!parsed.validJson && !parsed.slots.empty())
        std::abort();
    if (!parsed.validJson && parsed.errorOffset > size)
        std::abort();

    Reference reference;
    readReference(text, reference);
    const rapidjson::Document& document = reference.document;
    const bool referenceValid = !reference.result.IsError() && reference.consumed == size;
    if (!referenceValid) {
        // Only a number beyond a double may part the two: it is valid JSON.
        if (parsed.validJson && reference.result.Code() != rapidjson::kParseErrorNumberTooBig)
            std::abort();
        return 0;
    }
    if (!parsed.validJson)
        std::abort();

    // The same slots, in the same order, with the same fields.
    std::size_t index = 0;
    if (document.IsArray()) {
        for (const JsonValue& element : document.GetArray()) {
            if (!element.IsObject())
                continue;
            if (index >= parsed.slots.size())
                std::abort();
            const tarvo::ChainSlot& slot = parsed.slots[index++];
            const JsonValue* bypass = firstMember(element, "bypass");
            if (slot.kind != textOf(element, "type") || slot.path != textOf(element, "path")
                || slot.presetText != textOf(element, "preset_b64") || slot.bypass != (bypass != nullptr && bypass->IsTrue()))
                std::abort();
            if (!sameParameters(element, slot.parameters) || !sameAutomation(element, slot.automation))
                std::abort();
        }
    }
    if (index != parsed.slots.size())
        std::abort();
    return 0;
}
