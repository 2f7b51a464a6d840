/*
 * Checks how the text of an effect chain becomes a list of slots, which texts are refused as JSON
 * and how an entry's parameters and automation are read. Parsed slots are first turned into a
 * smaller form, a SlotView or one line of text, so that a table row can state its whole expected
 * result. Two scopes of failure run through the cases: a syntax error empties the whole list,
 * while a value of the wrong kind costs only its own member or setting.
 */
#include "job/chain_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace std::string_literals;

// A slot written compactly for the table: kind|path|preset|bypass.
struct SlotView {
    std::string kind, path, presetText;
    bool bypass;
    // Comparison goes member by member, so a row has to state all four values, the empty ones
    // included.
    bool operator==(const SlotView&) const = default;
};

// googletest prints a mismatch through this operator; without it a failed row would show raw
// bytes.
std::ostream& operator<<(std::ostream& out, const SlotView& slot)
{
    return out << "{" << slot.kind << "|" << slot.path << "|" << slot.presetText << "|" << slot.bypass << "}";
}

// Only four members are copied. A change in uri, presetName, parameters or automation goes
// unnoticed here and is covered by the tests further down.
std::vector<SlotView> viewOf(const std::vector<ChainSlot>& slots)
{
    std::vector<SlotView> views;
    for (const ChainSlot& slot : slots)
        views.push_back({slot.kind, slot.path, slot.presetText, slot.bypass});
    return views;
}

struct ChainSlotCase {
    const char* name;
    std::string text;
    std::vector<SlotView> expected;
};

class ParseChainSlots : public testing::TestWithParam<ChainSlotCase> {};

TEST_P(ParseChainSlots, BuildsTheSlotList)
{
    EXPECT_EQ(viewOf(parseChainSlots(GetParam().text)), GetParam().expected);
}

// What an object gives when none of its members can be used: it still takes a place in the list,
// so later slots keep their index.
const SlotView emptySlot{"", "", "", false};

INSTANTIATE_TEST_SUITE_P(Cases, ParseChainSlots, testing::Values(
    ChainSlotCase{"empty_array", "[]", {}},
    ChainSlotCase{"empty_text", "", {}},
    ChainSlotCase{"full_entry",
        R"([{"type": "vst3", "path": "/p/A.vst3", "preset_b64": "QUJD", "bypass": true}])",
        {{"vst3", "/p/A.vst3", "QUJD", true}}},
    ChainSlotCase{"three_in_order_with_a_number_between",
        R"([{"path": "a"}, 7, {"path": "b"}, "x", null, [], {"path": "c"}])",
        {{"", "a", "", false}, {"", "b", "", false}, {"", "c", "", false}}},
    ChainSlotCase{"empty_object_keeps_its_index", R"([{}, {"type": "vst"}])",
        {emptySlot, {"vst", "", "", false}}},
    ChainSlotCase{"trailing_comma_rejected", R"([{"path": "a"},])", {}},
    ChainSlotCase{"trailing_comma_in_object_rejected", R"([{"path": "a",}])", {}},
    ChainSlotCase{"comment_rejected", R"([/* c */ {"path": "a"}])", {}},
    ChainSlotCase{"line_comment_rejected", "[{\"path\": \"a\"} // c\n]", {}},
    ChainSlotCase{"single_quotes_rejected", R"([{'path': 'a'}])", {}},
    ChainSlotCase{"unquoted_key_rejected", R"([{path: "a"}])", {}},
    ChainSlotCase{"nan_rejected", R"([{"path": "a", "x": NaN}])", {}},
    ChainSlotCase{"text_after_root_rejected", R"([{"path": "a"}] [])", {}},
    ChainSlotCase{"zero_byte_after_root_rejected", "[{\"path\": \"a\"}]\0junk"s, {}},
    ChainSlotCase{"zero_byte_before_root_end_rejected", "[{\"path\": \"a\"}\0]"s, {}},
    ChainSlotCase{"trailing_white_space_accepted", "[{\"path\": \"a\"}]  \r\n\t", {{"", "a", "", false}}},
    ChainSlotCase{"root_object_gives_nothing", R"({"path": "a"})", {}},
    ChainSlotCase{"cut_inside_string_gives_nothing", R"([{"path": "ok"}, {"path": "a])", {}},
    ChainSlotCase{"first_duplicate_wins", R"([{"path": "first", "path": "second"}])", {{"", "first", "", false}}},
    ChainSlotCase{"first_duplicate_wins_even_if_not_a_string", R"([{"path": 5, "path": "second"}])", {emptySlot}},
    ChainSlotCase{"name_compared_up_to_zero_byte", R"([{"path\u0000x": "z", "path": "later"}])",
        {{"", "z", "", false}}},
    ChainSlotCase{"names_are_case_and_space_sensitive", R"([{"Type": "vst3", "type ": "vst3", "PATH": "p"}])",
        {emptySlot}},
    ChainSlotCase{"escapes_decoded", R"([{"path": "C:\\x\\\u00e9\/y\n"}])",
        {{"", "C:\\x\\\xc3\xa9/y\n", "", false}}},
    ChainSlotCase{"zero_escape_kept_with_full_length", R"([{"path": "a\u0000b", "preset_b64": "\u0000"}])",
        {{"", "a\0b"s, "\0"s, false}}},
    ChainSlotCase{"bypass_only_for_literal_true",
        R"([{"bypass": "true"}, {"bypass": 1}, {"bypass": null}, {"bypass": false}, {"bypass": true}])",
        {emptySlot, emptySlot, emptySlot, emptySlot, {"", "", "", true}}},
    ChainSlotCase{"non_string_texts_are_empty", R"([{"type": 3, "path": {}, "preset_b64": ["a"]}])", {emptySlot}},
    ChainSlotCase{"number_beyond_a_double_costs_only_its_member",
        R"([{"gain": 1e400, "path": "a"}, {"path": 1e400}, {"path": -1e-999, "type": "vst3"}])",
        {{"", "a", "", false}, emptySlot, {"vst3", "", "", false}}},
    ChainSlotCase{"number_grammar_still_checked", R"([{"path": "a", "x": 01}])", {}},
    ChainSlotCase{"nested_entries_are_not_slots", R"([{"path": "a", "more": [{"path": "b"}], "o": {"path": "c"}}])",
        {{"", "a", "", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseChain, SaysWhereTheTextStopsBeingJson)
{
    const ChainParse bad = parseChain(R"([{"path": "a"},])");
    EXPECT_FALSE(bad.validJson);
    // Counted from 0, the bracket after the trailing comma is character 15: the offset names the
    // character that cannot stand there, not the comma before it.
    EXPECT_EQ(bad.errorOffset, 15u);
    EXPECT_STRNE(bad.error, "");
    EXPECT_TRUE(bad.slots.empty());

    const ChainParse leftover = parseChain("[]\0[]"s);
    EXPECT_FALSE(leftover.validJson);
    // The root array ends after two characters, so the zero byte at offset 2 is the first thing
    // left over. It counts as text, not as the end of the input.
    EXPECT_EQ(leftover.errorOffset, 2u);

    // validJson speaks of the syntax alone. An empty array and a root object both give no slots
    // yet are valid, which lets a caller tell them from broken text; parseChainSlots returns an
    // empty list for either.
    EXPECT_TRUE(parseChain("[]").validJson);
    EXPECT_TRUE(parseChain(R"({"path": "a"})").validJson);  // valid, just not a chain
    EXPECT_FALSE(parseChain("").validJson);
}

// A parser that used one stack frame for each level would run out of stack at a million levels,
// and so would a recursive clean-up of the parsed values.
TEST(ParseChainSlots, DeepNestingGivesAnEmptyListNotACrash)
{
    const std::string unclosed(1000000, '[');
    EXPECT_TRUE(parseChainSlots(unclosed).empty());

    // This text is well formed, unlike the one above, but the root's only element is an array, so
    // there is still no slot.
    const std::string balanced = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_TRUE(parseChainSlots(balanced).empty());

    // The same depth under a real entry: still one slot, nothing recursed.
    const std::string wrapped = R"([{"path": "a", "deep": )" + balanced + "}]";
    ASSERT_EQ(parseChainSlots(wrapped).size(), 1u);
}

// An LV2 entry's own members: "uri" and "preset", strings only, the first
// of each name counting; both empty when absent.
TEST(ParseChainSlots, ReadsTheLv2MembersUriAndPreset)
{
    // The first entry repeats both names, and the later values must lose. The second has a number
    // and a null where strings belong, which read as empty without costing the slot.
    const std::vector<ChainSlot> slots = parseChainSlots(
        R"([{"type": "lv2", "path": "/usr/lib/lv2/mda.lv2", "uri": "http://x/Detune", "preset": "Out Of Tune",
             "uri": "http://x/Other", "preset": "Later"},
            {"type": "lv2", "path": "urn:a", "uri": 7, "preset": null},
            {"type": "vst3", "path": "/a.vst3"}])");
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].uri, "http://x/Detune");
    EXPECT_EQ(slots[0].presetName, "Out Of Tune");
    EXPECT_EQ(slots[1].uri, "");
    EXPECT_EQ(slots[1].presetName, "");
    // Joining the two texts checks in one step that both are empty.
    EXPECT_EQ(slots[2].uri + slots[2].presetName, "");
    for (const char* kind : {"vst3", "vst", "lv2"})
        EXPECT_TRUE(isLoadableKind(kind)) << kind;
    // Kinds are compared with their case, so "VST3" is not loadable although "vst3" is.
    for (const char* kind : {"VST3", "LV2", "", "ladspa"})
        EXPECT_FALSE(isLoadableKind(kind)) << kind;
}

// The members an engine may add: "parameters" and "automation", written
// compactly as name=value (or name=! when unusable) and name@t:v,t:v.
std::string settingsOf(const ChainSlot& slot)
{
    // Parameters come first whatever their order in the job. Their values are texts and are
    // compared in full, but automation numbers are cut: -10 prints as "-10.000000" and is kept as
    // "-10.0", and a time of 2.5 becomes "2.50". Differences past the cut do not show, so a new
    // row needs values that differ within the first four or five characters.
    std::string text;
    for (const ParameterSetting& setting : slot.parameters)
        text += setting.name + "=" + (setting.usable ? setting.value : "!") + ";";
    for (const ParameterAutomation& lane : slot.automation) {
        text += lane.name + "@";
        // An unusable lane shows only its name and "!", so whatever points it may still hold are
        // not checked.
        if (!lane.usable)
            text += "!";
        else
            for (const AutomationPoint& point : lane.points)
                text += std::to_string(point.seconds).substr(0, 4) + ":" + std::to_string(point.value).substr(0, 5) + ",";
        text += ";";
    }
    return text;
}

struct SettingsCase {
    const char* name;
    std::string entry;
    std::string expected;
};

class ParseSlotSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(ParseSlotSettings, ReadsParametersAndAutomation)
{
    // The entry under test is always followed by a plain one, which shows that reading its
    // settings stops at the right place.
    const std::vector<ChainSlot> slots = parseChainSlots("[" + GetParam().entry + R"(, {"path": "next"}])");
    // Even an entry with unusable settings has to keep its slot, so the count is 2 in each row.
    // Stopping here also guards the indexing below.
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(settingsOf(slots[0]), GetParam().expected);
    EXPECT_EQ(slots[1].path, "next");  // whatever the first entry held, the next one is read
    EXPECT_EQ(settingsOf(slots[1]), "");
}

// Values become texts in a shortest form: 1e-3 gives "0.001", 2.50E+2 gives "250", and true gives
// "1". Something unusable keeps its name and place, so it can still be reported. Times in a lane
// may repeat but not go back: [2, 0], [1, 5] spoils lane G as a whole and leaves H alone. Size is
// judged on the complete number: 0.01e311 is 1e309, too large for a double, and 0.0000001e-330 is
// 1e-337, which becomes 0.
INSTANTIATE_TEST_SUITE_P(Cases, ParseSlotSettings, testing::Values(
    SettingsCase{"none", R"({"path": "a"})", ""},
    SettingsCase{"numbers_texts_and_flags_in_order",
        R"({"parameters": {"Threshold": -18, "Mode": "-18 dB", "On": true, "Off": false, "Tiny": 1e-3, "Big": 2.50E+2}})",
        "Threshold=-18;Mode=-18 dB;On=1;Off=0;Tiny=0.001;Big=250;"},
    SettingsCase{"duplicates_all_kept_in_order", R"({"parameters": {"G": 1, "G": 2}})", "G=1;G=2;"},
    SettingsCase{"other_values_unusable",
        R"({"parameters": {"N": null, "A": [1], "O": {"x": 1}, "Huge": 1e400, "Ok": 3}})",
        "N=!;A=!;O=!;Huge=!;Ok=3;"},
    SettingsCase{"first_parameters_member_decides",
        R"({"parameters": {"A": 1}, "parameters": {"B": 2}})", "A=1;"},
    SettingsCase{"parameters_not_an_object_ignored", R"({"parameters": [{"A": 1}]})", ""},
    SettingsCase{"escaped_names_decoded", R"({"parameters": {"Gain \u00e9": "x\ty"}})",
        "Gain \xc3\xa9=x\ty;"},
    SettingsCase{"automation_breakpoints",
        R"({"automation": {"Gain": [[0.0, -10], [2, -24], [2.5, -24]]}})",
        "Gain@0.00:-10.0,2.00:-24.0,2.50:-24.0,;"},
    SettingsCase{"automation_equal_times_make_a_step", R"({"automation": {"G": [[1, 0], [1, 5]]}})",
        "G@1.00:0.000,1.00:5.000,;"},
    SettingsCase{"automation_out_of_order_unusable", R"({"automation": {"G": [[2, 0], [1, 5]], "H": [[0, 1]]}})",
        "G@!;H@0.00:1.000,;"},
    SettingsCase{"automation_malformed_lanes_unusable",
        R"({"automation": {"Empty": [], "Flat": [0, 1], "Triple": [[0, 1, 2]], "Text": [[0, "1 dB"]], "Obj": {"a": [[0, 1]]}, "Num": 3, "Ok": [[0, 1]]}})",
        "Empty@!;Flat@!;Triple@!;Text@!;Obj@!;Num@!;Ok@0.00:1.000,;"},
    SettingsCase{"number_texts_taken_from_the_job", R"({"automation": {"G": [[0.25, 1e400]]}, "parameters": {"P": -0.0}})",
        "P=-0;G@!;"},
    // Below the smallest double a number is 0 of its sign (the nearest
    // double); above the largest it is refused. Subnormals stay as they are.
    SettingsCase{"numbers_at_the_edges_of_a_double",
        R"({"parameters": {"Under": 220001.5e-2280000013264257009, "NegUnder": -1e-400, "Frac": 0.0000001e-330,
                           "Sub": 4.9e-324, "Over": 0.01e311, "LongOver": 1000000000000000000000e300},
            "automation": {"G": [[1e-999, 2]]}})",
        "Under=0;NegUnder=-0;Frac=0;Sub=5e-324;Over=!;LongOver=!;G@0.00:2.000,;"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
