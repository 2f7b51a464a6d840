// The bridge binary from its command line to the end of its setup: usage,
// job file, block attach and validation. Standard output stays empty.
#include "bridge_support.h"
#include "shm_fixture.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace testing_support;

// A refused command line prints this as its whole standard error. The cases compare complete
// lines, so a change to the bridge's wording must be repeated here.
const std::string usage = "usage: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]";
// A path that cannot be read, so an accepted command line ends right after its start line, before
// any block is needed.
const std::string missingJob = "/nonexistent/job.json";

// The name becomes the suffix of the generated test's name, so it must be unique and made of
// letters, digits and underscores.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> lines;  // the whole standard error
    int exitCode;
};

class BridgeCommandLine : public testing::TestWithParam<CommandLineCase> {};

// A complete command line reaches the loop, whose start line shows what the
// scan kept; the missing job file then ends it with 1 before any block.
TEST_P(BridgeCommandLine, ScansLikeTheEngineExpects)
{
    const BridgeRun run = runBridge(GetParam().arguments);
    EXPECT_EQ(run.lines, GetParam().lines);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exitCode, GetParam().exitCode);
    EXPECT_EQ(run.output, "");
}

// Here `parent` is the decimal text the bridge prints, not the argument it was given: for "12abc"
// the caller passes "12".
std::vector<std::string> startedThenNoJob(const std::string& job, const std::string& shm, const std::string& parent)
{
    return {"[TarvoLoop] start job=" + job + " shm=" + shm + " parent=" + parent, "[TarvoLoop] cannot read job file"};
}

// An option takes the next argument whatever it looks like: in `--tarvo --shm b` the job becomes
// "--shm", "b" is a stray argument, and with no block name left the usage line follows. A parent
// of -1 prints as 4294967295, and 4294967296 prints the same, because a number too large is held
// at the 32-bit maximum instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeCommandLine, testing::Values(
    CommandLineCase{"no_arguments", {}, {usage}, 1},
    CommandLineCase{"job_without_block", {"--tarvo", missingJob}, {usage}, 1},
    CommandLineCase{"block_without_job", {"--shm", "b"}, {usage}, 1},
    CommandLineCase{"block_before_job", {"--shm", "b", "--tarvo", missingJob}, startedThenNoJob(missingJob, "b", "0"), 1},
    CommandLineCase{"unknown_arguments_around", {"-x", "--tarvo", missingJob, "y", "--shm", "b", "z"},
                    startedThenNoJob(missingJob, "b", "0"), 1},
    CommandLineCase{"last_job_wins", {"--tarvo", "/first.json", "--shm", "b", "--tarvo", missingJob},
                    startedThenNoJob(missingJob, "b", "0"), 1},
    CommandLineCase{"later_empty_job_replaces", {"--tarvo", missingJob, "--shm", "b", "--tarvo", ""}, {usage}, 1},
    CommandLineCase{"trailing_option_ignored", {"--tarvo", missingJob, "--shm", "b", "--tarvo"},
                    startedThenNoJob(missingJob, "b", "0"), 1},
    CommandLineCase{"value_taken_verbatim", {"--tarvo", "--shm", "b"}, {usage}, 1},
    CommandLineCase{"option_letter_case", {"--Tarvo", missingJob, "--shm", "b"}, {usage}, 1},
    CommandLineCase{"option_equals_form", {"--tarvo=" + missingJob, "--shm", "b"}, {usage}, 1},
    CommandLineCase{"parent_digits_then_letters", {"--tarvo", missingJob, "--shm", "b", "--parent", "12abc"},
                    startedThenNoJob(missingJob, "b", "12"), 1},
    CommandLineCase{"parent_letters_only", {"--parent", "abc", "--tarvo", missingJob, "--shm", "b"},
                    startedThenNoJob(missingJob, "b", "0"), 1},
    CommandLineCase{"parent_leading_blanks", {"--parent", "  77", "--tarvo", missingJob, "--shm", "b"},
                    startedThenNoJob(missingJob, "b", "77"), 1},
    CommandLineCase{"parent_minus_one", {"--parent", "-1", "--tarvo", missingJob, "--shm", "b"},
                    startedThenNoJob(missingJob, "b", "4294967295"), 1},
    CommandLineCase{"parent_beyond_32_bits", {"--parent", "4294967296", "--tarvo", missingJob, "--shm", "b"},
                    startedThenNoJob(missingJob, "b", "4294967295"), 1},
    CommandLineCase{"parent_far_beyond_64_bits", {"--parent", "99999999999999999999999", "--tarvo", missingJob, "--shm", "b"},
                    startedThenNoJob(missingJob, "b", "4294967295"), 1},
    CommandLineCase{"names_kept_byte_for_byte", {"--tarvo", "/nonexistent/j\xc3\xa9 b.json", "--shm", "bl\xe1\xbb\x9bk"},
                    startedThenNoJob("/nonexistent/j\xc3\xa9 b.json", "bl\xe1\xbb\x9bk", "0"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// No block of that name is created, so ending with 1 and the job file's message, rather than 2,
// shows that the job is read before the block is opened.
TEST(BridgeStartup, EmptyJobFileIsLikeAMissingOne)
{
    TempDir dir;
    const std::string job = dir.write("empty.json", "");
    const BridgeRun run = runBridge({"--tarvo", job, "--shm", "never_looked_at"});
    EXPECT_EQ(run.lines, startedThenNoJob(job, "never_looked_at", "0"));
    EXPECT_EQ(run.exit.exitCode, 1);
    EXPECT_EQ(run.output, "");
}

// One way to spoil the block and the line the bridge must end with. The cases fill these members
// by position, so their order matters.
struct BadBlockCase {
    const char* name;
    // May hold @NAME@, which the test replaces with the block's name, known only at run time.
    std::string lastLine;
    client::BlockSetup setup;
    // When false, the bridge is given a name under which the test creates nothing.
    bool create = true;
    // A size other than sharedBlockBytes makes the test pass the raw object's name, and `setup`
    // then goes unused.
    std::size_t size = sharedBlockBytes;
};

class BridgeBadBlock : public testing::TestWithParam<BadBlockCase> {};

TEST_P(BridgeBadBlock, EndsWithExitCodeTwoBeforeLoadingPlugins)
{
    TempDir dir;
    // The chain names a plug-in that does not exist: a line about it would
    // show that plug-ins were loaded, which must not happen here.
    const std::string job = dir.write("job.json", R"({"fx_chain": [{"type": "vst3", "path": "/nonexistent/X.vst3"}]})");
    const BadBlockCase& c = GetParam();

    client::EngineBlock block;
    // Made in every case, but only the case with a different size passes its name to the bridge.
    ShmObject rawObject("tarvo_test_raw", c.size);
    // The process id keeps test programs running side by side from sharing this name.
    std::string name = "tarvo_test_missing_" + std::to_string(currentProcessId());
    // A full-size block goes through the client's own createBlock, so that only what `setup`
    // changes is wrong with it. With `create` false neither branch runs and the missing name
    // stays.
    if (c.create && c.size == sharedBlockBytes) {
        ASSERT_TRUE(client::createBlock(block, client::uniqueBlockName("tarvo_test"), c.setup));
        name = block.mapping.name;
    } else if (c.create) {
        name = rawObject.name;
    }

    // The time includes starting and ending the process, so it can only be held against a lower
    // bound.
    const std::int64_t before = steadyNanos();
    const BridgeRun run = runBridge({"--tarvo", job, "--shm", name});
    const std::int64_t took = steadyNanos() - before;
    // Removed before the checks, because a failing ASSERT leaves the test at once and would skip
    // it.
    client::removeBlock(block);

    // Exactly the start line and the reason: a line about the plug-in would be a third. It has to
    // be an ASSERT, since the checks below index both lines.
    ASSERT_EQ(run.lines.size(), 2u) << testing::PrintToString(run.lines);
    EXPECT_EQ(run.lines[0], "[TarvoLoop] start job=" + job + " shm=" + name + " parent=0");
    std::string expected = c.lastLine;
    if (const std::size_t at = expected.find("@NAME@"); at != std::string::npos)
        expected.replace(at, 6, name);
    EXPECT_EQ(run.lines[1], expected);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exitCode, 2);
    EXPECT_EQ(run.output, "");
    // Only a full-size block without magic is waited for: 200 × 10 ms is 2 s, or 2,000,000,000 ns
    // in the unit of `took`.
    if (!c.setup.publishMagic && c.create && c.size == sharedBlockBytes)
        EXPECT_GE(took, 2'000'000'000) << "the bridge waits 200 × 10 ms for magic";
}

// Fields not named here keep the defaults of BlockSetup.
client::BlockSetup setupWith(std::uint32_t inSlots, std::uint32_t outSlots, bool magic = true, std::uint32_t blockSize = 0)
{
    client::BlockSetup setup;
    setup.inSlots = inSlots;
    setup.outSlots = outSlots;
    setup.publishMagic = magic;
    setup.blockSize = blockSize;
    return setup;
}

// Shared by the missing and the too small block, which the bridge reports alike.
const std::string cannotOpen = "[TarvoLoop] cannot open SHM: @NAME@ (engine phải tạo trước)";

// Each case breaks one thing and leaves the rest valid, so the expected line can come from that
// check alone: rings of 4 and 8 slots are right, and a block size of 257 is one past the slot's
// 256.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeBadBlock, testing::Values(
    BadBlockCase{"missing", cannotOpen, {}, false},
    BadBlockCase{"too_small", cannotOpen, {}, true, sharedBlockBytes - 4096},
    BadBlockCase{"magic_never_set", "[TarvoLoop] SHM magic mismatch (engine chưa init?)", setupWith(4, 8, false)},
    BadBlockCase{"input_ring_not_4", "[TarvoLoop] slot count mismatch", setupWith(8, 8)},
    BadBlockCase{"output_ring_not_8", "[TarvoLoop] slot count mismatch", setupWith(4, 4)},
    BadBlockCase{"block_larger_than_a_slot", "[TarvoLoop] block size 257 exceeds slot size 256", setupWith(4, 8, true, 257)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
