// A chain's state merged into the engine's own job: only what the state
// changes moves, and everything else of the job stays as it was.
#include "client/job_state.h"

#include <gtest/gtest.h>

namespace tarvo::client {
namespace {

struct MergeCase {
    const char* name;
    const char* job;
    const char* state;
    const char* merged;  // compact: the writer's indentation taken out; empty: refused
};

// Drops spaces and newlines outside strings, so that the expected texts do not depend on the
// writer's layout: `{"a": "b c"}` becomes `{"a":"b c"}`. Whitespace inside a string is content and
// must still match.
std::string compact(const std::string& text)
{
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A quote after a backslash is part of the string and does not end it.
        if (c == '"' && (i == 0 || text[i - 1] != '\\'))
            inString = !inString;
        if (inString || (c != ' ' && c != '\n'))
            out += c;
    }
    return out;
}

// Slots are paired by position, counting only the chain's objects, and a pair must agree in type
// and path. One mismatch, or a different number of slots, refuses the whole merge, so no
// half-merged job comes out.
class MergedJobs : public testing::TestWithParam<MergeCase> {};

// A Linux engine's job played by a Windows bridge under Wine (its paths as
// Z: paths) merges; on Windows no bridge plays Z: paths for a job's own.
#ifdef _WIN32
constexpr const char* zPathsMerged = "";
#else
// The merged job keeps its own spelling of the path; the Z: path from the state serves only to
// recognise the plug-in.
constexpr const char* zPathsMerged = R"({"fx_chain":[{"type":"vst3","path":"/p/a.vst3","preset_b64":"A"}]})";
#endif

// An empty expected text stands for a refusal, which must return nothing and also give a reason.
// The reason's wording is not pinned.
TEST_P(MergedJobs, TakeOnlyTheStatesThatChanged)
{
    std::string error;
    const std::string merged = jobWithChainState(GetParam().job, GetParam().state, error);
    if (std::string(GetParam().merged).empty()) {
        EXPECT_TRUE(merged.empty());
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(compact(merged), GetParam().merged) << error;
}

// In the first row the new preset takes the old one's place between type and path, and the
// parameters go because the state changed. The state's bypass is not copied, while tempo and
// automation stay. Where a preset is repeated, the first gets the new value and the second is
// removed. An empty preset in the state marks a slot to leave alone: "gone" keeps its parameters,
// and "c" gains no preset. In the row with 7 and "x", the state's first slot goes to the third
// element.
INSTANTIATE_TEST_SUITE_P(Cases, MergedJobs, testing::Values(
    MergeCase{"state_in_place_parameters_dropped_the_rest_kept",
        R"({"tempo": 90, "fx_chain": [{"type": "vst3", "preset_b64": "old", "path": "a", "parameters": {"Gain": 2}, "automation": {"Mix": [[0, 1]]}}]})",
        R"({"fx_chain": [{"type": "vst3", "path": "a", "preset_b64": "NEW", "bypass": false}]})",
        R"({"tempo":90,"fx_chain":[{"type":"vst3","preset_b64":"NEW","path":"a","automation":{"Mix":[[0,1]]}}]})"},
    MergeCase{"a_later_duplicate_goes_a_missing_preset_comes_last",
        R"({"fx_chain": [{"path": "a", "preset_b64": "x", "preset_b64": "y"}, {"path": "b"}]})",
        R"({"fx_chain": [{"path": "a", "preset_b64": "A"}, {"path": "b", "preset_b64": "B"}]})",
        R"({"fx_chain":[{"path":"a","preset_b64":"A"},{"path":"b","preset_b64":"B"}]})"},
    MergeCase{"entries_that_are_not_objects_take_no_slot",
        R"({"fx_chain": [7, "x", {"path": "a"}]})",
        R"({"fx_chain": [{"path": "a", "preset_b64": "A"}]})",
        R"({"fx_chain":[7,"x",{"path":"a","preset_b64":"A"}]})"},
    MergeCase{"a_slot_that_did_not_load_keeps_its_entry",
        R"({"fx_chain": [{"path": "gone", "parameters": {"Gain": 2}}, {"path": "b", "preset_b64": "same"}, {"path": "c"}]})",
        R"({"fx_chain": [{"path": "gone", "preset_b64": "", "parameters": {"Gain": "2"}}, {"path": "b", "preset_b64": "same"}, {"path": "c", "preset_b64": ""}]})",
        R"({"fx_chain":[{"path":"gone","parameters":{"Gain":2}},{"path":"b","preset_b64":"same"},{"path":"c"}]})"},
    MergeCase{"a_windows_bridge_played_the_paths_as_z_paths",
        R"({"fx_chain": [{"type": "vst3", "path": "/p/a.vst3"}]})",
        R"({"fx_chain": [{"type": "vst3", "path": "Z:\\p\\a.vst3", "preset_b64": "A"}]})",
        zPathsMerged},
    // A job edited since the chain started: no state goes into another
    // plug-in's entry.
    MergeCase{"slots_swapped_since_are_refused",
        R"({"fx_chain": [{"type": "vst3", "path": "b"}, {"type": "vst3", "path": "a"}]})",
        R"({"fx_chain": [{"type": "vst3", "path": "a", "preset_b64": "A"}, {"type": "vst3", "path": "b", "preset_b64": "B"}]})", ""},
    MergeCase{"a_slot_of_another_type_is_refused",
        R"({"fx_chain": [{"type": "lv2", "path": "a"}]})",
        R"({"fx_chain": [{"type": "vst3", "path": "a", "preset_b64": "A"}]})", ""},
    MergeCase{"a_slot_added_since_is_refused",
        R"({"fx_chain": [{"type": "vst3", "path": "a"}, {"type": "vst3", "path": "b"}]})",
        R"({"fx_chain": [{"type": "vst3", "path": "a", "preset_b64": "A"}]})", ""},
    MergeCase{"a_slot_removed_since_is_refused",
        R"({"fx_chain": []})",
        R"({"fx_chain": [{"type": "vst3", "path": "a", "preset_b64": "A"}]})", ""},
    MergeCase{"a_job_without_a_chain_is_refused", R"({"tempo": 90})", R"({"fx_chain": []})", ""},
    MergeCase{"a_state_that_is_not_a_job_is_refused", R"({"fx_chain": []})", "not json", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::client
