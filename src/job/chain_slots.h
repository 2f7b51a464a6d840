// One fx_chain entry of the job, as the effect engine builds from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One member of an entry's "parameters": a parameter named as the plug-in
// names it, and the value in its own units, as a text for the plug-in to
// read (a JSON number in its shortest form, a JSON string as it stands,
// true and false as 1 and 0).
struct ParameterSetting {
    std::string name;
    std::string value;
    bool usable = true;  // false: the value was none of those (or a number beyond a double)
};

struct AutomationPoint {
    double seconds = 0.0;  // since serving began
    double value = 0.0;    // in the parameter's units
};

// One member of an entry's "automation": breakpoints, linear between them.
struct ParameterAutomation {
    std::string name;
    std::vector<AutomationPoint> points;
    bool usable = true;  // false: not a non-empty list of [seconds, number] pairs in time order
};

// Where one member of an entry stands in the chain text: from its name's
// opening quote to just past its value.
struct MemberSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

struct ChainSlot {
    std::string kind;        // "type": "vst3", "vst", "lv2"; anything else is skipped later
    std::string path;        // "path", UTF-8, escapes decoded
    std::string presetText;  // "preset_b64", still Base64
    bool bypass = false;     // only the literal true bypasses
    // Additions an engine may write; an entry without them loads as before.
    std::vector<ParameterSetting> parameters;     // "parameters", in document order
    std::vector<ParameterAutomation> automation;  // "automation", in document order
    std::string uri;         // "uri": which plug-in of an LV2 bundle (empty: its first)
    std::string presetName;  // "preset": one of an LV2 plug-in's own presets, by label or URI
    // Where the "path" that counts stands in the chain text: its string
    // token, quotes included (pathEnd 0: no string path).
    std::size_t pathStart = 0;
    std::size_t pathEnd = 0;
    // The same for the "preset_b64" that counts (presetEnd 0: none that is
    // a string), every "parameters" member, and just past the entry's "{":
    // what a writer of the entry's state replaces, removes and inserts at.
    std::size_t presetStart = 0;
    std::size_t presetEnd = 0;
    std::vector<MemberSpan> parameterMembers;
    std::size_t entryOpen = 0;
};

struct ChainParse {
    std::vector<ChainSlot> slots;
    bool validJson = true;     // false: the text is not one strict JSON value (slots then empty)
    std::size_t errorOffset = 0;
    const char* error = "";    // the reader's reason, when not valid
};

// The kinds a slot loads as: "vst3" and "vst" (both through VST3), "lv2".
// Any other kind, "VST3" included, is skipped without a line.
bool isLoadableKind(const std::string& kind);

// Parses the chain text strictly as JSON, over its full length. Anything the
// reader rejects, or a root that is not an array, gives an empty list; array
// elements that are not objects are dropped without taking an index. Numbers
// are checked for their grammar only, so one beyond the range of a double
// (1e400) costs nothing but its own member.
ChainParse parseChain(std::string_view chainText);

// The slots alone.
std::vector<ChainSlot> parseChainSlots(std::string_view chainText);

}  // namespace tarvo
