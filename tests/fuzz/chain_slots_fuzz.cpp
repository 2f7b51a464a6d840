// The chain slot parser, on any bytes, against a reference built the plain
// way: RapidJSON's document tree, walked with the first-member rule.
#include "job/chain_slots.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using JsonValue = rapidjson::Document::ValueType;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tarvo::ChainParse parsed = tarvo::parseChain(text);
    if (!parsed.validJson && !parsed.slots.empty())
        std::abort();
    if (!parsed.validJson && parsed.errorOffset > size)
        std::abort();

    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Document document;
    document.ParseStream<rapidjson::kParseIterativeFlag, rapidjson::UTF8<>>(stream);
    const bool referenceValid = !document.HasParseError() && stream.Tell() == size;
    if (!referenceValid) {
        // Only a number beyond a double may part the two: it is valid JSON.
        if (parsed.validJson && document.GetParseError() != rapidjson::kParseErrorNumberTooBig)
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
        }
    }
    if (index != parsed.slots.size())
        std::abort();
    return 0;
}
