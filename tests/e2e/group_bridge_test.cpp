// A group bridge (tarvo_bridge --group) against real blocks and real
// plug-ins: every member served through its own block as a single bridge
// serves it, one doorbell and one completion for all of them, the member at
// fault named when the process crashes, and an idle group asleep.
#include "bridge_support.h"
#include "juce_support.h"

#include "client/bridge_lines.h"
#include "client/group_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t period = 128;

std::string gainJob(const TempDir& dir, const std::string& name)
{
    return dir.write(name, testGainJobText({{"Gain", 0.125f}}));  // × 0.5
}

std::string passThroughJob(const TempDir& dir)
{
    return dir.write("through.json", R"({"fx_chain": []})");
}

// The members' sessions and the group, opened on these jobs.
struct Group {
    std::vector<std::unique_ptr<client::Session>> members;
    client::GroupSession group;
};

client::SessionOpened openGroup(Group& g, const std::vector<std::string>& jobs, std::uint32_t threads = 2)
{
    std::vector<client::Session*> sessions;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        g.members.push_back(std::make_unique<client::Session>());
        sessions.push_back(g.members.back().get());
    }
    client::GroupOptions options;
    options.bridgePath = bridgePath();
    options.jobPaths = jobs;
    options.block.sampleRate = rate;
    options.block.blockSize = period;
    options.threads = threads;
    return client::openGroupSession(g.group, sessions, options);
}

// Noise of its own for each member.
std::vector<float> noise(std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> out(frames);
    for (float& s : out)
        s = sample(random);
    return out;
}

// One period: a block posted to every member, the doorbell rung once, the
// completion waited for, and every member's block taken back.
bool runPeriod(Group& g, const std::vector<std::vector<float>>& in, std::size_t at,
               std::vector<std::vector<float>>& out)
{
    for (std::size_t m = 0; m < g.members.size(); ++m)
        if (!client::pushBlock(g.members[m]->block, in[m].data() + at, in[m].data() + at, period, false))
            return false;
    const std::uint32_t rung = client::ringDoorbell(g.group.block.mapping.view);
    // (Where words do not wake across processes there is no completion to
    // wait on: each member's output is waited for below.)
    if (sharedWordsWake() && !client::waitForCompletion(g.group.block.mapping.view, rung, steadyNanos() + 10'000'000'000))
        return false;
    std::vector<float> left(period), right(period);
    for (std::size_t m = 0; m < g.members.size(); ++m) {
        if (!client::waitForOutput(g.members[m]->block, 10000)
            || !client::popBlock(g.members[m]->block, left.data(), right.data(), period))
            return false;
        out[m].insert(out[m].end(), left.begin(), left.end());
    }
    return true;
}

TEST(GroupBridge, ServesEachMemberItsOwnBlocksInOrderBitForBit)
{
    TempDir dir;
    const std::string through = passThroughJob(dir);
    const std::string gain = gainJob(dir, "gain.json");
    const std::vector<std::string> jobs{through, gain, through, gain, through, gain};
    Group g;
    const client::SessionOpened opened = openGroup(g, jobs, 3);
    ASSERT_TRUE(opened) << opened.error;

    const std::size_t frames = period * 200;
    std::vector<std::vector<float>> in, out(jobs.size());
    for (std::size_t m = 0; m < jobs.size(); ++m) {
        in.push_back(noise(frames, static_cast<unsigned>(m + 1)));
        ASSERT_TRUE(client::memberReady(g.group, m));
        EXPECT_EQ(g.members[m]->latencies.total, 0);
        EXPECT_TRUE(g.members[m]->chainProblems.empty());
    }
    for (std::size_t at = 0; at < frames; at += period)
        ASSERT_TRUE(runPeriod(g, in, at, out)) << "period at frame " << at;
    for (std::size_t m = 0; m < jobs.size(); ++m) {
        const float scale = m % 2 == 0 ? 1.0f : 0.5f;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < frames; ++i)
            wrong += out[m][i] != in[m][i] * scale;
        EXPECT_EQ(wrong, 0u) << "member " << m + 1;
    }
    const std::vector<std::string> lines = client::bridgeErrorLines(g.group.bridge);
    EXPECT_EQ(linesStartingWith(lines, "[TarvoGroup] ready members=6 serving=6 threads=3").size(), 1u);
    EXPECT_EQ(linesStartingWith(lines, "[member 6] [TarvoLoop] ready").size(), 1u);
    const ChildExit exit = client::closeGroupSession(g.group);
    EXPECT_TRUE(exit.exited && exit.exitCode == 0) << exit.exitCode;
    const std::vector<std::string> all = client::bridgeErrorLines(g.group.bridge);
    EXPECT_EQ(linesStartingWith(all, "[member 2] [TarvoLoop] exit processed=200").size(), 1u);
}

// Each member's lines come back under its own number; a member whose job
// cannot be read is refused and the others serve.
TEST(GroupBridge, AMemberThatCannotBeSetUpLeavesTheOthersServing)
{
    TempDir dir;
    const std::string through = passThroughJob(dir);
    const std::string missingPlugin =
        dir.write("missing.json", R"({"fx_chain": [{"type": "vst3", "path": "/nowhere/None.vst3"}]})");
    Group g;
    const client::SessionOpened opened = openGroup(g, {through, (dir.path / "absent.json").string(), missingPlugin});
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_TRUE(client::memberReady(g.group, 0));
    EXPECT_FALSE(client::memberReady(g.group, 1));
    EXPECT_TRUE(client::memberReady(g.group, 2));
    EXPECT_TRUE(g.members[0]->chainProblems.empty());
    EXPECT_FALSE(g.members[2]->chainProblems.empty()) << "the missing plug-in is member 3's problem";
    const std::vector<std::string> lines = client::bridgeErrorLines(g.group.bridge);
    EXPECT_EQ(linesStartingWith(lines, "[member 2] [TarvoLoop] cannot read job file").size(), 1u);
    EXPECT_EQ(linesStartingWith(lines, "[TarvoGroup] ready members=3 serving=2").size(), 1u);

    std::vector<float> left(period, 0.25f), right(period, -0.25f), back(period), backRight(period);
    for (const std::size_t m : {std::size_t{0}, std::size_t{2}})
        ASSERT_TRUE(client::pushBlock(g.members[m]->block, left.data(), right.data(), period, false));
    client::ringDoorbell(g.group.block.mapping.view);
    for (const std::size_t m : {std::size_t{0}, std::size_t{2}}) {
        ASSERT_TRUE(client::waitForOutput(g.members[m]->block, 10000)) << m;
        ASSERT_TRUE(client::popBlock(g.members[m]->block, back.data(), backRight.data(), period));
        EXPECT_EQ(back, left);
    }
}

// An engine that stops one member on its own block stops only that one.
TEST(GroupBridge, AMemberStoppedByItsEngineStopsAlone)
{
    TempDir dir;
    const std::string through = passThroughJob(dir);
    Group g;
    ASSERT_TRUE(openGroup(g, {through, through}));
    client::requestStop(g.members[0]->block);  // rings the group's doorbell
    ASSERT_TRUE(waitFor([&] { return loadWord(g.members[0]->block.mapping.view, HeaderWord::ready) == 0; }, 10000));
    std::vector<float> left(period, 0.25f), back(period), backRight(period);
    ASSERT_TRUE(client::pushBlock(g.members[1]->block, left.data(), left.data(), period, false));
    client::ringDoorbell(g.group.block.mapping.view);
    ASSERT_TRUE(client::waitForOutput(g.members[1]->block, 10000));
    ASSERT_TRUE(client::popBlock(g.members[1]->block, back.data(), backRight.data(), period));
    EXPECT_EQ(back, left);
    EXPECT_TRUE(client::bridgeRunning(g.group.bridge));
    ASSERT_TRUE(client::syncBridgeLines(g.group.bridge, 10000));
    EXPECT_EQ(linesStartingWith(client::bridgeErrorLines(g.group.bridge),
                                "[member 1] [TarvoLoop] stopped by its engine").size(), 1u);
}

// The crash line is followed by the member whose batch the crashing thread
// was serving.
TEST(GroupBridge, ACrashNamesTheMemberBeingServed)
{
    TempDir dir;
    const std::string gain = gainJob(dir, "gain.json");
    Group g;
    ASSERT_TRUE(openGroup(g, {gain, gain, gain}));
    std::vector<float> quiet(period, 0.0f), marked(period, 0.0f);
    marked[7] = 12345.0f;
    for (std::size_t m = 0; m < 3; ++m)
        ASSERT_TRUE(client::pushBlock(g.members[m]->block, m == 1 ? marked.data() : quiet.data(), quiet.data(), period,
                                      false));
    client::ringDoorbell(g.group.block.mapping.view);
    ASSERT_TRUE(client::waitBridge(g.group.bridge, 30000));
    EXPECT_TRUE(diedOfAccessViolation(g.group.bridge.exit));
    const std::vector<std::string> lines = client::bridgeErrorLines(g.group.bridge);
    EXPECT_EQ(client::crashLineOf(lines).rfind("[CRASH] tarvo_bridge exception code=0xc0000005", 0), 0u);
    ASSERT_TRUE(client::crashedMemberOf(lines).has_value());
    EXPECT_EQ(*client::crashedMemberOf(lines), 2u);
}

// With the engine's promise to ring the doorbell, an idle group waits on
// it long instead of passing over its members every millisecond; a ring
// starts a pass at once.
TEST(GroupBridge, AnIdleGroupSleepsUntilItsDoorbellRings)
{
    if (!sharedWordsWake())
        GTEST_SKIP() << "words do not wake across processes here: a group bridge passes every 1 ms";
    TempDir dir;
    const std::string through = passThroughJob(dir);
    Group g;
    ASSERT_TRUE(openGroup(g, std::vector<std::string>(8, through)));
    sleepMilliseconds(200);
    const std::uint32_t before = loadWord(g.group.block.mapping.view, GroupWord::passes);
    sleepMilliseconds(1000);
    const std::uint32_t idlePasses = loadWord(g.group.block.mapping.view, GroupWord::passes) - before;
    EXPECT_LE(idlePasses, 20u) << "a second idle";
    const std::uint32_t rung = client::ringDoorbell(g.group.block.mapping.view);
    EXPECT_TRUE(client::waitForCompletion(g.group.block.mapping.view, rung, steadyNanos() + 50'000'000))
        << "a ring answered within 50 ms (an idle wait is 100 ms)";
}

struct GroupLineCase {
    const char* name;
    std::string groupText;  // "" for no group file at all
    bool makeBlock;
    int exitCode;
    const char* line;
};

class GroupCommandLines : public testing::TestWithParam<GroupLineCase> {};

TEST_P(GroupCommandLines, RefuseWhatCannotBeServedWithOneLine)
{
    const GroupLineCase& c = GetParam();
    TempDir dir;
    const std::string file = c.groupText.empty() ? (dir.path / "absent.json").string() : dir.write("group.json", c.groupText);
    client::GroupBlock block;
    const std::string name = client::uniqueBlockName("tarvo_group_test");
    if (c.makeBlock)
        ASSERT_TRUE(client::createGroupBlock(block, name, 2));
    const BridgeRun run = runBridge({"--group", file, "--shm", name});
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exitCode, c.exitCode);
    EXPECT_EQ(linesStartingWith(run.lines, c.line).size(), 1u) << run.lines.size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupCommandLines,
    testing::Values(
        GroupLineCase{"no_file", "", false, 1, "[TarvoGroup] cannot read group file"},
        GroupLineCase{"not_json", "{members", false, 1, "[TarvoGroup] group file unusable: not JSON"},
        GroupLineCase{"no_members", R"({"members": []})", false, 1, "[TarvoGroup] group file unusable: no members"},
        GroupLineCase{"member_without_shm", R"({"members": [{"job": "a.json"}]})", false, 1,
                      "[TarvoGroup] group file unusable: member 1 lacks its \"job\" or \"shm\""},
        GroupLineCase{"zero_threads", R"({"threads": 0, "members": [{"job": "a", "shm": "b"}]})", false, 1,
                      "[TarvoGroup] group file unusable: threads must be 1..1024"},
        GroupLineCase{"no_block", R"({"members": [{"job": "a", "shm": "b"}]})", false, 2,
                      "[TarvoGroup] cannot open SHM: "},
        GroupLineCase{"count_mismatch", R"({"members": [{"job": "a", "shm": "b"}]})", true, 2,
                      "[TarvoGroup] the group block does not match the group file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a line without a complete single-chain command looks for --group:
// a --tarvo line means what it always meant, and half a group line is the
// usage error.
TEST(GroupCommandLine, ASingleChainLineWinsAndHalfAGroupLineIsTheUsage)
{
    const BridgeRun half = runBridge({"--group", "g.json"});
    EXPECT_TRUE(half.exit.exited && half.exit.exitCode == 1);
    ASSERT_EQ(half.lines.size(), 1u);
    EXPECT_EQ(half.lines[0], "usage: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]");
    const BridgeRun single = runBridge({"--group", "g.json", "--tarvo", "/nowhere/job.json", "--shm", "x"});
    EXPECT_TRUE(single.exit.exited && single.exit.exitCode == 1);
    EXPECT_EQ(linesStartingWith(single.lines, "[TarvoLoop] cannot read job file").size(), 1u);
}

}  // namespace
}  // namespace tarvo
