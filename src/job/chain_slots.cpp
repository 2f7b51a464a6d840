#include "job/chain_slots.h"

#include "job/json_numbers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace tarvo {

namespace {

// The members of an entry that become slot fields; the first member of a
// name decides alone, whatever its kind.
enum class Field { none, kind, path, presetText, bypass, parameters, automation, uri, presetName };
constexpr int fieldCount = 9;

// A scalar as the reader hands it over: a number comes as its text as
// written in the job (see numberText).
enum class Scalar { string, number, boolTrue, boolFalse, other };

// Builds the slots while the reader walks the text: no document tree, no
// recursion (the reader runs iteratively), numbers seen as text.
//   depth 0: the root; depth 1: inside the root array; depth 2: inside one
//   entry, where members and their values are read; depth 3 and below:
//   inside an entry's "parameters" or "automation" object; anything else
//   deeper is passed over.
struct SlotBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SlotBuilder> {
    std::vector<ChainSlot>& slots;
    std::string_view original;                // the job's own text, numbers as written
    const rapidjson::MemoryStream* stream = nullptr;
    std::int64_t depth = 0;
    bool rootIsArray = false;
    bool inEntry = false;
    Field pending = Field::none;
    bool seen[fieldCount] = {};
    Field nested = Field::none;  // "parameters" or "automation" while inside its object
    std::size_t keyEnd = 0;      // just past the member name last read
    std::size_t parametersKey = 0;  // where the entry member being read started, when named "parameters"
    bool inParametersMember = false;
    int pairCount = 0;           // numbers in the [seconds, value] pair being read
    AutomationPoint pair;

    SlotBuilder(std::vector<ChainSlot>& out, std::string_view text) : slots(out), original(text) {}

    bool entryMember() const { return inEntry && depth == 2; }

    // The opening quote of the member name that ends just before `keyEnd`:
    // the first quote back that no backslash escapes.
    std::size_t keyStart() const
    {
        std::size_t at = keyEnd - 1;  // the closing quote
        while (at > 0) {
            --at;
            if (original[at] != '"')
                continue;
            std::size_t backslashes = 0;
            while (at > backslashes && original[at - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                return at;
        }
        return 0;
    }

    // An entry member's value has just ended: a scalar (a number's text
    // runs on past the one byte the neutral copy leaves of it), or a
    // container whose closing bracket the reader has not passed yet.
    void memberEnded(Scalar kind, char closing = 0)
    {
        if (inParametersMember) {
            std::size_t end = stream->Tell();
            if (closing != 0)
                end = original.find(closing, end) + 1;
            else if (kind == Scalar::number)
                end += numberText().size() - 1;
            slots.back().parameterMembers.push_back({parametersKey, end});
        }
        inParametersMember = false;
    }

    // The reader has just passed a number, which the neutral copy holds as
    // one "0": its text in the job starts where that 0 stands.
    std::string_view numberText() const
    {
        std::size_t start = stream->Tell() - 1;
        std::size_t end = start;
        while (end < original.size() && isNumberByte(original[end]))
            ++end;
        return original.substr(start, end - start);
    }

    ParameterSetting& lastSetting() { return slots.back().parameters.back(); }
    ParameterAutomation& lastLane() { return slots.back().automation.back(); }

    // A value inside "parameters" (depth 3) or "automation" (depths 3 to 5).
    void nestedValue(Scalar kind, std::string_view text)
    {
        if (nested == Field::parameters) {
            if (depth != 3)
                return;
            ParameterSetting& setting = lastSetting();
            switch (kind) {
            case Scalar::string: setting.value.assign(text.data(), text.size()); break;
            case Scalar::boolTrue: setting.value = "1"; break;
            case Scalar::boolFalse: setting.value = "0"; break;
            case Scalar::number:
                if (const std::optional<double> number = finiteNumber(text))
                    setting.value = shortestText(*number);
                else
                    setting.usable = false;
                break;
            case Scalar::other: setting.usable = false; break;
            }
            return;
        }
        // Automation: only numbers, and only inside a pair.
        if (depth == 5 && kind == Scalar::number && pairCount < 2) {
            if (const std::optional<double> number = finiteNumber(text)) {
                (pairCount == 0 ? pair.seconds : pair.value) = *number;
                ++pairCount;
                return;
            }
        }
        if (depth >= 3)
            lastLane().usable = false;
    }

    // A value: at depth 2 it belongs to the member just named. A container's
    // value ends later, at its closing bracket (`ends` false).
    void value(Scalar kind, std::string_view text, bool ends = true)
    {
        if (nested != Field::none) {
            nestedValue(kind, text);
            return;
        }
        if (!entryMember())
            return;
        if (ends)
            memberEnded(kind);
        const Field field = pending;
        pending = Field::none;
        if (field == Field::none || seen[static_cast<int>(field)])
            return;
        seen[static_cast<int>(field)] = true;
        ChainSlot& slot = slots.back();
        const bool isString = kind == Scalar::string;
        switch (field) {
        case Field::kind:
            if (isString)
                slot.kind.assign(text.data(), text.size());
            break;
        case Field::path:
            if (isString) {
                slot.path.assign(text.data(), text.size());
                // Only blanks and the colon stand between the name and its value.
                slot.pathStart = original.find('"', keyEnd);
                slot.pathEnd = stream->Tell();
            }
            break;
        case Field::presetText:
            if (isString) {
                slot.presetText.assign(text.data(), text.size());
                slot.presetStart = original.find('"', keyEnd);
                slot.presetEnd = stream->Tell();
            }
            break;
        case Field::bypass:
            slot.bypass = kind == Scalar::boolTrue;
            break;
        case Field::uri:
            if (isString)
                slot.uri.assign(text.data(), text.size());
            break;
        case Field::presetName:
            if (isString)
                slot.presetName.assign(text.data(), text.size());
            break;
        case Field::parameters:
        case Field::automation:
        case Field::none:
            break;
        }
    }

    bool Null() { value(Scalar::other, {}); return true; }
    bool Bool(bool b) { value(b ? Scalar::boolTrue : Scalar::boolFalse, {}); return true; }
    bool RawNumber(const char*, rapidjson::SizeType, bool)
    {
        value(Scalar::number, nested != Field::none ? numberText() : std::string_view());
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        value(Scalar::string, std::string_view(text, length));
        return true;
    }

    bool Key(const char* name, rapidjson::SizeType length, bool)
    {
        if (nested != Field::none) {
            if (depth == 3) {
                if (nested == Field::parameters)
                    slots.back().parameters.push_back({std::string(name, length), {}, true});
                else
                    slots.back().automation.push_back({std::string(name, length), {}, true});
            }
            return true;
        }
        if (!entryMember())
            return true;
        keyEnd = stream->Tell();
        inParametersMember = std::strcmp(name, "parameters") == 0;
        if (inParametersMember)
            parametersKey = keyStart();
        // Names compare as zero-terminated texts: up to their first zero byte.
        if (std::strcmp(name, "type") == 0)
            pending = Field::kind;
        else if (std::strcmp(name, "path") == 0)
            pending = Field::path;
        else if (std::strcmp(name, "preset_b64") == 0)
            pending = Field::presetText;
        else if (std::strcmp(name, "bypass") == 0)
            pending = Field::bypass;
        else if (std::strcmp(name, "parameters") == 0)
            pending = Field::parameters;
        else if (std::strcmp(name, "automation") == 0)
            pending = Field::automation;
        else if (std::strcmp(name, "uri") == 0)
            pending = Field::uri;
        else if (std::strcmp(name, "preset") == 0)
            pending = Field::presetName;
        else
            pending = Field::none;
        return true;
    }

    // An object or array opening where a member's value stands.
    void container(bool isObject)
    {
        if (nested == Field::none && entryMember()) {
            const Field field = pending;
            if (isObject && (field == Field::parameters || field == Field::automation)
                && !seen[static_cast<int>(field)]) {
                seen[static_cast<int>(field)] = true;
                pending = Field::none;
                nested = field;
                return;
            }
            value(Scalar::other, {}, false);
            return;
        }
        if (nested == Field::automation && !isObject && (depth == 3 || depth == 4)) {
            pairCount = 0;  // the breakpoint list, or one pair in it
            return;
        }
        value(Scalar::other, {});
    }

    bool StartObject()
    {
        if (depth == 1 && rootIsArray) {
            slots.emplace_back();
            // The reader calls this with the brace still ahead.
            slots.back().entryOpen = original.find('{', stream->Tell()) + 1;
            inEntry = true;
            pending = Field::none;
            for (bool& field : seen)
                field = false;
        } else {
            container(true);
        }
        ++depth;
        return true;
    }

    bool EndObject(rapidjson::SizeType)
    {
        --depth;
        if (depth == 2) {
            nested = Field::none;
            if (inEntry)
                memberEnded(Scalar::other, '}');
        }
        if (depth == 1)
            inEntry = false;
        return true;
    }

    bool StartArray()
    {
        if (depth == 0)
            rootIsArray = true;
        else
            container(false);
        ++depth;
        return true;
    }

    bool EndArray(rapidjson::SizeType)
    {
        --depth;
        if (depth == 2 && inEntry)
            memberEnded(Scalar::other, ']');
        if (nested == Field::automation) {
            ParameterAutomation& lane = lastLane();
            if (depth == 4) {  // a pair ended
                if (pairCount == 2)
                    lane.points.push_back(pair);
                else
                    lane.usable = false;
            } else if (depth == 3) {  // the list ended
                for (std::size_t i = 1; i < lane.points.size(); ++i)
                    if (lane.points[i].seconds < lane.points[i - 1].seconds)
                        lane.usable = false;
                if (lane.points.empty())
                    lane.usable = false;
            }
        }
        return true;
    }
};

}  // namespace

bool isLoadableKind(const std::string& kind)
{
    return kind == "vst3" || kind == "vst" || kind == "lv2";
}

ChainParse parseChain(std::string_view chainText)
{
    ChainParse result;
    SlotBuilder builder(result.slots, chainText);
    const std::string text = withNeutralNumbers(chainText);

    // The reader takes a zero byte as the end of input, so a parse that stops
    // before the full length has met one outside a string: text left over,
    // rejected.
    rapidjson::MemoryStream stream(text.data(), text.size());
    builder.stream = &stream;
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
