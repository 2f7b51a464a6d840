/*
 * Checks two steps of reading the bridge's arguments: the scan for options, and the conversion of
 * the parent's process id. Rows of the first table go through scan into scanCommandLine, and the
 * completeness verdict is compared along with the three fields, so an incomplete line still pins
 * what was picked up. A line is complete with a job path and a block name; the parent is optional
 * and stays 0 when absent or not a number.
 */
#include "bridge_main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

// Taken by value because the program's name is inserted in front: the rows list only what follows
// argv[0].
CommandLine scan(std::vector<const char*> args)
{
    args.insert(args.begin(), "tarvo_bridge");
    return scanCommandLine(static_cast<int>(args.size()), args.data());
}

struct ScanCase {
    const char* name;
    std::vector<const char*> args;
    bool complete;
    std::string jobPath;
    std::string blockName;
    std::uint32_t parentPid;
};

class ScanCommandLine : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanCommandLine, FollowsTheScanRules)
{
    const CommandLine line = scan(GetParam().args);
    EXPECT_EQ(commandLineComplete(line), GetParam().complete);
    EXPECT_EQ(line.jobPath, GetParam().jobPath);
    EXPECT_EQ(line.blockName, GetParam().blockName);
    EXPECT_EQ(line.parentPid, GetParam().parentPid);
}

// An option takes the next argument whatever it is: in `--tarvo --shm b` the job path becomes
// "--shm", and "b" is left as a stray, ignored argument. An empty value still replaces an earlier
// one, while an option with nothing after it leaves the earlier value alone.
INSTANTIATE_TEST_SUITE_P(Cases, ScanCommandLine, testing::Values(
    ScanCase{"no_arguments", {}, false, "", "", 0},
    ScanCase{"job_only", {"--tarvo", "j.json"}, false, "j.json", "", 0},
    ScanCase{"block_only", {"--shm", "b"}, false, "", "b", 0},
    ScanCase{"in_order", {"--tarvo", "j.json", "--shm", "b", "--parent", "42"}, true, "j.json", "b", 42},
    ScanCase{"any_order", {"--parent", "7", "--shm", "b", "--tarvo", "j.json"}, true, "j.json", "b", 7},
    ScanCase{"unknown_arguments_ignored", {"x", "--tarvo", "j", "-v", "--shm", "b", "tail"}, true, "j", "b", 0},
    ScanCase{"last_wins", {"--tarvo", "a", "--shm", "b", "--tarvo", "c"}, true, "c", "b", 0},
    ScanCase{"later_empty_value_replaces", {"--tarvo", "a", "--shm", "b", "--tarvo", ""}, false, "", "b", 0},
    ScanCase{"option_in_last_position_changes_nothing", {"--tarvo", "a", "--shm", "b", "--tarvo"}, true, "a", "b", 0},
    ScanCase{"value_taken_verbatim_even_if_an_option", {"--tarvo", "--shm", "b"}, false, "--shm", "", 0},
    ScanCase{"other_letter_case_not_recognised", {"--TARVO", "a", "--shm", "b"}, false, "", "b", 0},
    ScanCase{"option_equals_form_not_recognised", {"--tarvo=a", "--shm", "b"}, false, "", "b", 0},
    ScanCase{"parent_letters_only", {"--tarvo", "a", "--shm", "b", "--parent", "abc"}, true, "a", "b", 0},
    ScanCase{"parent_empty_value", {"--tarvo", "a", "--shm", "b", "--parent", ""}, true, "a", "b", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PidCase {
    const char* text;
    std::uint32_t expected;
    // GoogleTest finds this by argument-dependent lookup and prints the text instead of the
    // struct's raw bytes.
    friend void PrintTo(const PidCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }
};

class ParseProcessId : public testing::TestWithParam<PidCase> {};

TEST_P(ParseProcessId, ConvertsLikeA32BitStrtoul)
{
    EXPECT_EQ(parseProcessId(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// A minus negates modulo 2^32, so -4294967295 gives 1. A magnitude beyond 32 bits gives 4294967295
// whatever its sign. 18446744073709551617 is 2^64 + 1, which a wrapping 64-bit sum would turn into
// 1.
INSTANTIATE_TEST_SUITE_P(Cases, ParseProcessId, testing::Values(
    PidCase{"1234", 1234u},
    PidCase{"12abc", 12u},
    PidCase{"  \t\n42", 42u},
    PidCase{"+9", 9u},
    PidCase{"abc", 0u},
    PidCase{"", 0u},
    PidCase{"-", 0u},
    PidCase{"- 1", 0u},
    PidCase{"-0", 0u},
    PidCase{"-1", 4294967295u},
    PidCase{"-2", 4294967294u},
    PidCase{"-4294967295", 1u},
    PidCase{"4294967295", 4294967295u},
    PidCase{"4294967296", 4294967295u},
    PidCase{"18446744073709551617", 4294967295u},
    PidCase{"-4294967296", 4294967295u},
    PidCase{"99999999999999999999999999", 4294967295u},
    PidCase{"0000000000000000000000012", 12u}));

}  // namespace
}  // namespace tarvo
