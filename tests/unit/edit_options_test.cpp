/*
 * Checks how the editor's command line is parsed: what is accepted, the exact wording of each
 * refusal, and the values that end up in the options. The table compares only the verdict and the
 * message, for accepted and refused lines alike. A separate test then parses a full command line
 * and reads the fields back, so a value stored in the wrong place shows up there and not in the
 * table.
 */
#include "edit_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::edit {
namespace {

struct OptionsCase {
    const char* name;
    std::vector<const char*> arguments;  // after the program's name
    bool accepted;
    std::string said;                    // the reason, when refused
};

class EditOptions : public testing::TestWithParam<OptionsCase> {};

// The error is compared on success too: an accepted line must leave it empty.
TEST_P(EditOptions, AreReadOrRefusedWithTheReason)
{
    const OptionsCase& c = GetParam();
    std::vector<const char*> argv = {"tarvo_edit"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    EditCommandLine options;
    std::string error;
    EXPECT_EQ(parseEditCommandLine(static_cast<int>(argv.size()), argv.data(), options, error), c.accepted) << error;
    EXPECT_EQ(error, c.said);
}

// Refusals quote the offending value, so "-1" after --slot is read as its value and not as an
// unknown option. The one_port row also gives --listen jack, which leaves the port count as the
// only thing wrong. In the last row "x" would be a second job file, but the unknown option before
// it is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditOptions,
    testing::Values(
        OptionsCase{"job_alone", {"job.json"}, true, ""},
        OptionsCase{"everything", {"job.json", "--slot", "2", "--listen", "jack", "--in", "a:1,a:2", "--out", "b:1,b:2",
                                   "--name", "ed", "--timeout", "5"}, true, ""},
        OptionsCase{"no_job", {"--slot", "1"}, false, "no job file"},
        OptionsCase{"two_jobs", {"a.json", "b.json"}, false, "one job at a time: b.json"},
        OptionsCase{"slot_not_a_number", {"job.json", "--slot", "first"}, false,
                    "--slot takes a slot number (0 for the first), not first"},
        OptionsCase{"negative_slot", {"job.json", "--slot", "-1"}, false, "--slot takes a slot number (0 for the first), not -1"},
        OptionsCase{"one_port", {"job.json", "--listen", "jack", "--out", "b:1"}, false,
                    "--out takes two JACK ports, PORT,PORT, not b:1"},
        OptionsCase{"inputs_without_jack", {"job.json", "--listen", "loop.wav", "--in", "a:1,a:2"}, false,
                    "--in belongs to --listen jack"},
        OptionsCase{"timeout_zero", {"job.json", "--timeout", "0"}, false, "--timeout takes seconds, 1 to 3600, not 0"},
        OptionsCase{"value_missing", {"job.json", "--listen"}, false, "--listen needs a value"},
        OptionsCase{"unknown", {"job.json", "--gui", "x"}, false, "unknown option --gui"}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

TEST(EditOptions, EverythingGiven)
{
    // The job file stands between options here, after the value of --slot, where the table's row
    // has it first.
    const std::vector<const char*> argv = {"tarvo_edit", "--slot", "2", "job.json", "--listen", "jack", "--in", "a:1,a:2",
                                           "--out", "b:1,b:2", "--name", "ed", "--timeout", "5"};
    EditCommandLine options;
    std::string error;
    ASSERT_TRUE(parseEditCommandLine(static_cast<int>(argv.size()), argv.data(), options, error));
    EXPECT_EQ(options.jobPath, "job.json");
    EXPECT_EQ(options.slot, 2u);
    EXPECT_EQ(options.listen, "jack");
    // The list is split at the comma only; the colon belongs to the port's name.
    EXPECT_EQ(options.inPorts, (std::vector<std::string>{"a:1", "a:2"}));
    EXPECT_EQ(options.outPorts, (std::vector<std::string>{"b:1", "b:2"}));
    EXPECT_EQ(options.name, "ed");
    EXPECT_EQ(options.timeoutSeconds, 5);
}

}  // namespace
}  // namespace tarvo::edit
