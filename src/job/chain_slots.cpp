#include "job/chain_slots.h"

#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

namespace tarvo {

namespace {

using JsonValue = rapidjson::Document::ValueType;

// The first member whose name, read up to its first zero byte, equals the key
// decides alone; later duplicates are never looked at.
const JsonValue* findMember(const JsonValue& object, const char* key)
{
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        if (member->name.IsString() && std::strcmp(member->name.GetString(), key) == 0)
            return &member->value;
    }
    return nullptr;
}

std::string textMember(const JsonValue& object, const char* key)
{
    const JsonValue* value = findMember(object, key);
    if (value == nullptr || !value->IsString())
        return {};
    return std::string(value->GetString(), value->GetStringLength());
}

bool flagMember(const JsonValue& object, const char* key)
{
    const JsonValue* value = findMember(object, key);
    return value != nullptr && value->IsTrue();
}

}  // namespace

std::vector<ChainSlot> parseChainSlots(std::string_view chainText)
{
    std::vector<ChainSlot> slots;

    // Iterative parsing keeps deep nesting off the call stack. The reader
    // takes a zero byte as the end of input, so a parse that stops before the
    // full length has met one outside a string: text left over, rejected.
    rapidjson::MemoryStream stream(chainText.data(), chainText.size());
    rapidjson::Document document;
    document.ParseStream<rapidjson::kParseIterativeFlag, rapidjson::UTF8<>>(stream);
    if (document.HasParseError() || stream.Tell() != chainText.size())
        return slots;
    if (!document.IsArray())
        return slots;

    for (const JsonValue& element : document.GetArray()) {
        if (!element.IsObject())
            continue;
        ChainSlot slot;
        slot.kind = textMember(element, "type");
        slot.path = textMember(element, "path");
        slot.presetText = textMember(element, "preset_b64");
        slot.bypass = flagMember(element, "bypass");
        slots.push_back(std::move(slot));
    }
    return slots;
}

}  // namespace tarvo
