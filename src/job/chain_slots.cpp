#include "job/chain_slots.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace tarvo {

namespace {

// The members of an entry that become slot fields; the first member of a
// name decides alone, whatever its kind.
enum class Field { none, kind, path, presetText, bypass };

// Builds the slots while the reader walks the text: no document tree, no
// recursion (the reader runs iteratively), numbers seen as text.
//   depth 0: the root; depth 1: inside the root array; depth 2: inside one
//   entry, where members and their values are read; deeper: passed over.
struct SlotBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SlotBuilder> {
    std::vector<ChainSlot>& slots;
    std::int64_t depth = 0;
    bool rootIsArray = false;
    bool inEntry = false;
    Field pending = Field::none;
    bool seen[5] = {};

    explicit SlotBuilder(std::vector<ChainSlot>& out) : slots(out) {}

    bool entryMember() const { return inEntry && depth == 2; }

    // A value: at depth 2 it belongs to the member just named.
    void value(const char* text, std::size_t length, bool isString, bool isTrue)
    {
        if (!entryMember())
            return;
        const Field field = pending;
        pending = Field::none;
        if (field == Field::none || seen[static_cast<int>(field)])
            return;
        seen[static_cast<int>(field)] = true;
        ChainSlot& slot = slots.back();
        switch (field) {
        case Field::kind:
            if (isString)
                slot.kind.assign(text, length);
            break;
        case Field::path:
            if (isString)
                slot.path.assign(text, length);
            break;
        case Field::presetText:
            if (isString)
                slot.presetText.assign(text, length);
            break;
        case Field::bypass:
            slot.bypass = isTrue;
            break;
        case Field::none:
            break;
        }
    }

    bool Default() { value(nullptr, 0, false, false); return true; }
    bool Bool(bool b) { value(nullptr, 0, false, b); return true; }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return Default(); }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        value(text, length, true, false);
        return true;
    }

    bool Key(const char* name, rapidjson::SizeType, bool)
    {
        if (!entryMember())
            return true;
        // Names compare as zero-terminated texts: up to their first zero byte.
        if (std::strcmp(name, "type") == 0)
            pending = Field::kind;
        else if (std::strcmp(name, "path") == 0)
            pending = Field::path;
        else if (std::strcmp(name, "preset_b64") == 0)
            pending = Field::presetText;
        else if (std::strcmp(name, "bypass") == 0)
            pending = Field::bypass;
        else
            pending = Field::none;
        return true;
    }

    bool StartObject()
    {
        if (depth == 1 && rootIsArray) {
            slots.emplace_back();
            inEntry = true;
            pending = Field::none;
            for (bool& field : seen)
                field = false;
        } else {
            Default();
        }
        ++depth;
        return true;
    }

    bool EndObject(rapidjson::SizeType)
    {
        --depth;
        if (depth == 1)
            inEntry = false;
        return true;
    }

    bool StartArray()
    {
        if (depth == 0)
            rootIsArray = true;
        else
            Default();
        ++depth;
        return true;
    }

    bool EndArray(rapidjson::SizeType)
    {
        --depth;
        return true;
    }
};

bool isNumberByte(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// JSON's number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view token)
{
    std::size_t at = 0;
    auto digits = [&] {
        const std::size_t start = at;
        while (at < token.size() && isDigit(token[at]))
            ++at;
        return at > start;
    };
    if (at < token.size() && token[at] == '-')
        ++at;
    if (at < token.size() && token[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (!digits())
            return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-'))
            ++at;
        if (!digits())
            return false;
    }
    return at == token.size();
}

// Debian's RapidJSON refuses a number beyond the range of a double ("number
// too big") even when asked for numbers as text, and then the whole chain
// would be lost for one member nobody reads. No member of an entry is read
// as a number, so in a copy of the text every valid number outside strings
// becomes a 0 padded with spaces to its length: the reader still checks
// everything else, and byte offsets stay as they were.
std::string withNeutralNumbers(std::string_view text)
{
    std::string copy(text);
    bool inString = false;
    for (std::size_t at = 0; at < copy.size();) {
        const char c = copy[at];
        if (inString) {
            if (c == '\\')
                at += 2;
            else {
                inString = c != '"';
                ++at;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            ++at;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < copy.size() && isNumberByte(copy[end]))
            ++end;
        if (isJsonNumber(std::string_view(copy).substr(at, end - at))) {
            copy[at] = '0';
            for (std::size_t i = at + 1; i < end; ++i)
                copy[i] = ' ';
        }
        at = end;
    }
    return copy;
}

}  // namespace

ChainParse parseChain(std::string_view chainText)
{
    ChainParse result;
    SlotBuilder builder(result.slots);
    const std::string text = withNeutralNumbers(chainText);

    // The reader takes a zero byte as the end of input, so a parse that stops
    // before the full length has met one outside a string: text left over,
    // rejected.
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult parsed = reader.Parse<flags>(stream, builder);
    if (parsed.IsError()) {
        result.validJson = false;
        result.errorOffset = parsed.Offset();
        result.error = rapidjson::GetParseError_En(parsed.Code());
    } else if (stream.Tell() != chainText.size()) {
        result.validJson = false;
        result.errorOffset = stream.Tell();
        result.error = "a zero byte outside a string";
    }
    if (!result.validJson || !builder.rootIsArray)
        result.slots.clear();
    return result;
}

std::vector<ChainSlot> parseChainSlots(std::string_view chainText)
{
    return parseChain(chainText).slots;
}

}  // namespace tarvo
