/*
 * Checks how jobTextWithSlotStates writes plug-in states into the text of a job. For each slot
 * named, the entry gets the new preset_b64 and loses its parameters, while the bytes around them
 * stay as they were. A preset that is already a string is replaced in place; otherwise the new one
 * goes in as the entry's first member. The results are also read back through extractChainText and
 * parseChainSlots, which ties the edited text to what a reader gets from it.
 */
#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "job/slot_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

struct StateCase {
    const char* what;
    std::string job;
    std::vector<SlotState> states;
    std::string expected;  // the whole job, byte for byte (empty: the job as it was)
};

// googletest finds this through the argument's namespace and prints the description; without it a
// failing case would be shown as raw bytes.
void PrintTo(const StateCase& c, std::ostream* out)
{
    *out << c.what;
}

class SlotStates : public testing::TestWithParam<StateCase> {};

TEST_P(SlotStates, OnlyThePresetAndParametersBytesChange)
{
    const StateCase& c = GetParam();
    const std::string written = jobTextWithSlotStates(c.job, c.states);
    EXPECT_EQ(written, c.expected.empty() ? c.job : c.expected) << c.what;
    // What the bridge then reads: the state, and no parameters.
    const std::vector<ChainSlot> slots = parseChainSlots(extractChainText(written));
    // A state for a slot the chain does not have leaves nothing to read back: with two slots, slot
    // 5 is skipped here, and only the text comparison above applies.
    for (const SlotState& state : c.states) {
        if (state.slot >= slots.size())
            continue;
        EXPECT_EQ(slots[state.slot].presetText, state.presetBase64);
        EXPECT_TRUE(slots[state.slot].parameters.empty());
    }
}

// Slot 0 has a string preset with parameters after it; slot 1 has no preset. The 1.50 is there
// because parsing and writing the job anew could turn it into 1.5: it must survive when only slot
// 1 changes.
const char* const prettyJob = R"({
  "sample_rate": 48000,
  "fx_chain": [
    {
      "type": "vst3",
      "path": "/a.vst3",
      "preset_b64": "T0xE",
      "parameters": {"Gain": 1.50},
      "bypass": false
    },
    {
      "type": "vst3",
      "parameters": { "x": "y" },
      "path": "/b.vst3"
    }
  ],
  "note": "kept"
}
)";

// Slots count only the objects in the chain: in [1, {...}, "x", {...}] state 1 belongs to the
// fourth element. An inserted preset takes over the white space in front of the next member, so a
// pretty entry stays pretty and a compact one compact. The test names come from the position in
// this list, so a case added in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotStates,
    testing::Values(
        StateCase{"replaced in place, parameters between two members removed with their comma",
                  prettyJob,
                  {{0, "TkVX"}},
                  R"({
  "sample_rate": 48000,
  "fx_chain": [
    {
      "type": "vst3",
      "path": "/a.vst3",
      "preset_b64": "TkVX",
      "bypass": false
    },
    {
      "type": "vst3",
      "parameters": { "x": "y" },
      "path": "/b.vst3"
    }
  ],
  "note": "kept"
}
)"},
        StateCase{"inserted first, laid out like the next member; parameters right after it removed",
                  prettyJob,
                  {{1, "TkVX"}},
                  R"({
  "sample_rate": 48000,
  "fx_chain": [
    {
      "type": "vst3",
      "path": "/a.vst3",
      "preset_b64": "T0xE",
      "parameters": {"Gain": 1.50},
      "bypass": false
    },
    {
      "preset_b64": "TkVX",
      "type": "vst3",
      "path": "/b.vst3"
    }
  ],
  "note": "kept"
}
)"},
        StateCase{"compact, parameters last and twice, a number written as it was",
                  R"({"fx_chain":[{"type":"vst3","path":"/a","gain":1.000e0,"parameters":{},"parameters":[1]}]})",
                  {{0, "QQ=="}},
                  R"({"fx_chain":[{"preset_b64": "QQ==","type":"vst3","path":"/a","gain":1.000e0}]})"},
        StateCase{"parameters first in the entry, and a preset that is not a string",
                  R"({"fx_chain": [{"parameters": {"a": 1}, "preset_b64": null, "path": "/a"}]})",
                  {{0, "QQ=="}},
                  R"({"fx_chain": [{ "preset_b64": "QQ==", "preset_b64": null, "path": "/a"}]})"},
        StateCase{"entries that are not objects take no index; the second slot only",
                  R"({"fx_chain": [1, {"path": "/a", "preset_b64": "QQ=="}, "x", {"path": "/b"}]})",
                  {{1, "Qg=="}},
                  R"({"fx_chain": [1, {"path": "/a", "preset_b64": "QQ=="}, "x", {"preset_b64": "Qg==","path": "/b"}]})"},
        StateCase{"the same state and no parameters: nothing changes",
                  R"({"fx_chain": [{"path": "/a", "preset_b64": "T0xE"}]})", {{0, "T0xE"}}, ""},
        StateCase{"a slot the chain does not have: nothing changes", prettyJob, {{5, "QQ=="}}, ""},
        StateCase{"no chain: nothing changes", R"({"sample_rate": 48000})", {{0, "QQ=="}}, ""}),
    [](const testing::TestParamInfo<StateCase>& info) { return "case" + std::to_string(info.index); });


// Every kind of JSON value as an entry's "parameters" or "preset_b64", at
// the end of the entry and before another member: the member goes whole
// (a number's every digit included), and the result reads as a chain.
TEST(SlotStatesValues, AnyValueOfParametersOrPresetIsHandledWhole)
{
    // A bare number has no closing mark and ends only at the next comma, brace or space, so a
    // digit could be left behind. In "a}b{" the braces belong to the string and must not end the
    // entry.
    const char* const values[] = {
        "12", "7", "-3", "1234567", "-0.25", "1.5e-3", "-2E+10", "0", "\"text\"", "\"a}b{\"", "[1, [2, {\"c\": 3}]]",
        "[]", "null", "true", "false", "{\"a\": {\"b\": [1, -2e5]}}", "{}",
    };
    for (const char* value : values) {
        const std::string v = value;
        // As the last member, parameters must go with the comma before them, or the entry would
        // end in a trailing comma, which JSON does not allow.
        const std::string end = R"({"fx_chain":[{"type":"vst3","path":"/a","parameters": )" + v + "}]}";
        EXPECT_EQ(jobTextWithSlotStates(end, {{0, "QQ=="}}), R"({"fx_chain":[{"preset_b64": "QQ==","type":"vst3","path":"/a"}]})")
            << "parameters: " << v;
        // As the first member, they go with the comma behind them. The space after that comma
        // stays, hence the "{ " in the expected text.
        const std::string middle = R"({"fx_chain":[{"parameters": )" + v + R"(, "path": "/a"}]})";
        EXPECT_EQ(jobTextWithSlotStates(middle, {{0, "QQ=="}}), R"({"fx_chain":[{ "preset_b64": "QQ==", "path": "/a"}]})")
            << "parameters: " << v;
        // A preset that is not a string stays, behind the one inserted
        // first, which is the one read.
        const std::string preset = R"({"fx_chain":[{"path":"/a","preset_b64": )" + v + "}]}";
        // The first character tells the two outcomes apart: a value that starts with a quote is a
        // string and is replaced, while 12 or null stays and gets the new preset in front of it.
        const std::string expected = v.front() == '"'
                                         ? R"({"fx_chain":[{"path":"/a","preset_b64": "QQ=="}]})"
                                         : R"({"fx_chain":[{"preset_b64": "QQ==","path":"/a","preset_b64": )" + v + "}]}";
        EXPECT_EQ(jobTextWithSlotStates(preset, {{0, "QQ=="}}), expected) << "preset_b64: " << v;
        // With two preset_b64 members in one entry the reader takes the first, which is why the
        // position of the inserted one matters.
        const std::vector<ChainSlot> slots = parseChainSlots(extractChainText(jobTextWithSlotStates(preset, {{0, "QQ=="}})));
        ASSERT_EQ(slots.size(), 1u) << v;
        EXPECT_EQ(slots[0].presetText, "QQ==") << v;
    }
}

}  // namespace
}  // namespace tarvo
