// Racks of live chains against the real bridge, without an audio server: a
// thread calls processRack every period by the clock. Isolation: chains
// grouped in shared bridge processes as asked, a format change and a slow
// state taken up as the chains play, and each chain's output its own, bit
// for bit. (What goes wrong in a group: live_rack_faults_test.cpp.)
#include "live_rack_fixture.h"
#include "live_events.h"

#include "client/chain_parameters.h"
#include "client/detail/live_rack.h"
#include "job/job_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;
using namespace testing_support::racks;

// A plug-in whose state takes two seconds to give (as one with a large
// state may), saved while the rack plays: its bridge, and in a group the
// others' chains, go on serving meanwhile; nobody is taken for hung, nobody
// moves out, no track loses a block, and the job is saved.
class SlowStates : public testing::TestWithParam<const char*> {};

TEST_P(SlowStates, AreSavedWhileEveryChainPlaysOn)
{
    TempDir dir;
    const std::string gain = gainJob(dir);
    // Set by name: a preset would be a state, as slow to make.
    const std::string slow = dir.write("slow.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                        R"(", "parameters": {"Gain": 1, "Slow state": 2000}}]})");
    client::RackIsolation isolation;
    ASSERT_TRUE(client::parseIsolation(GetParam(), isolation));
    std::string error;
    const client::LiveOptions gainOptions = liveOptionsFor(gain, rate, period, deadlineMicros);
    const client::LiveOptions slowOptions = liveOptionsFor(slow, rate, period, deadlineMicros);
    auto rack = client::openLiveRack({gainOptions, gainOptions, slowOptions}, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    ASSERT_EQ(client::rackTracks(*rack), 3u);
    std::vector<Track> tracks = makeTracks(3, rate * 5);
    const std::string saved = (dir.path / "saved" / "slow.json").string();
    bool written = false;
    std::string why;
    std::thread saving([&] {
        sleepMilliseconds(1000);
        written = client::saveJob(client::rackChain(*rack, 2), saved, why);  // a track's chain, as an engine reaches it
    });
    play(*rack, tracks);
    saving.join();
    ASSERT_TRUE(written) << why;
    EXPECT_NE(readJobText(saved).find("preset_b64"), std::string::npos);
    for (std::size_t t = 0; t < 3; ++t) {
        const client::LiveStatus status = client::readLiveStatus(rack->chains[t]->status);
        EXPECT_EQ(status.restarts, 0u) << "track " << t + 1;
        EXPECT_FALSE(status.movedOut) << "track " << t + 1;
        const std::vector<bool> wet = wetBlocks(tracks[t], t < 2 ? 0.5f : 1.0f);
        EXPECT_LE(notWetAfterTheStart(wet), 2 * status.deadlineMisses) << "track " << t + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Isolations, SlowStates, testing::Values("individually", "together"),
                         [](const auto& info) { return std::string(info.param); });
// A new block size for the whole rack: the group goes through its fallback
// and comes back in a fresh bridge serving the new format.
TEST(LiveRack, AGroupTakesUpAFormatChange)
{
    TempDir dir;
    const std::string gain = gainJob(dir);
    std::vector<client::LiveOptions> options(2, liveOptionsFor(gain, rate, period, deadlineMicros));
    EventLog log;
    log.listen(options[0]);
    auto rack = openTogether(options);
    ASSERT_NE(rack, nullptr);
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    const std::uint32_t before = client::readLiveStatus(rack->chains[0]->status).bridgePid;
    client::requestRackFormat(*rack, rate, 64);
    ASSERT_TRUE(waitFor([&] {
        return allWet(*rack) && client::readLiveStatus(rack->chains[1]->status).servedBlockSize == 64
               && client::readLiveStatus(rack->chains[0]->status).bridgePid != before;
    }, 60000));
    EXPECT_EQ(bridgePids(*rack).size(), 1u);
    EXPECT_FALSE(log.textsOf(client::LiveEvent::formatChanged).empty());
    std::vector<Track> tracks = makeTracks(2, rate);
    play(*rack, tracks);  // calls of 128 frames: two blocks of 64 each
    for (std::size_t t = 0; t < 2; ++t) {
        const std::vector<bool> wet = wetBlocks(tracks[t], 0.5f);
        EXPECT_LE(notWetAfterTheStart(wet), 2 * client::readLiveStatus(rack->chains[t]->status).deadlineMisses)
            << "track " << t + 1;
    }
}

struct IsolationCase {
    const char* name;
    const char* text;
    std::size_t processes;
};

class RackIsolations : public testing::TestWithParam<IsolationCase> {};

// Six chains, gain and pass-through in turn: as many bridge processes as
// the isolation asks for, each chain's output its own.
TEST_P(RackIsolations, ServeTheChainsInAsManyProcessesAsAsked)
{
    TempDir dir;
    const std::string gain = gainJob(dir), through = passThroughJob(dir);
    std::vector<client::LiveOptions> options;
    for (int i = 0; i < 6; ++i)
        options.push_back(liveOptionsFor(i % 2 == 0 ? gain : through, rate, period, deadlineMicros));
    client::RackIsolation isolation;
    ASSERT_TRUE(client::parseIsolation(GetParam().text, isolation));
    std::string error;
    auto rack = client::openLiveRack(options, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    EXPECT_EQ(bridgePids(*rack).size(), GetParam().processes);
    EXPECT_EQ(bridgePids(*rack).count(0), 0u);

    std::vector<Track> tracks = makeTracks(6, rate);
    play(*rack, tracks);
    for (std::size_t t = 0; t < 6; ++t) {
        const std::vector<bool> wet = wetBlocks(tracks[t], t % 2 == 0 ? 0.5f : 1.0f);
        EXPECT_LE(notWetAfterTheStart(wet), 2 * client::readLiveStatus(rack->chains[t]->status).deadlineMisses)
            << "track " << t + 1 << " misses "
            << client::readLiveStatus(rack->chains[t]->status).deadlineMisses << " at " << [&] {
                   std::string at;
                   for (std::size_t b = 0; b < wet.size(); ++b)
                       if (!wet[b])
                           at += std::to_string(b) + " ";
                   return at;
               }();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RackIsolations,
                         testing::Values(IsolationCase{"individually", "individually", 6},
                                         IsolationCase{"by_plugin", "by-plugin", 2},
                                         IsolationCase{"together", "together", 1},
                                         IsolationCase{"groups_of_4", "4", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RackIsolation, PlansGroupsBySetOfPlugInsAndByWhatABridgeMustShare)
{
    TempDir dir;
    const std::string gain = gainJob(dir), through = passThroughJob(dir);
    const std::string gainTwice =
        dir.write("twice.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                    R"("}, {"type": "vst3", "path": ")" + testGainBundle() + R"("}]})");
    const client::LiveOptions gainOptions = liveOptionsFor(gain, rate, period, deadlineMicros);
    const client::LiveOptions throughOptions = liveOptionsFor(through, rate, period, deadlineMicros);
    std::vector<client::LiveOptions> options{gainOptions, throughOptions,
                                             liveOptionsFor(gainTwice, rate, period, deadlineMicros), throughOptions,
                                             gainOptions};
    options[4].blockSize = 64;  // cannot share a bridge with the others
    using Plan = std::vector<std::vector<std::size_t>>;
    auto plan = [&](const char* text) {
        client::RackIsolation isolation;
        EXPECT_TRUE(client::parseIsolation(text, isolation)) << text;
        return client::planIsolation(options, isolation);
    };
    EXPECT_EQ(plan("individually"), (Plan{{0}, {1}, {2}, {3}, {4}}));
    EXPECT_EQ(plan("by_plugin"), (Plan{{0, 2}, {1, 3}, {4}})) << "the same plug-in twice is the same set";
    EXPECT_EQ(plan("together"), (Plan{{0, 1, 2, 3}, {4}}));
    EXPECT_EQ(plan("3"), (Plan{{0, 1, 2}, {3}, {4}}));
    client::RackIsolation unused;
    for (const char* wrong : {"", "0", "257", "all", "2x", "by plugin"})
        EXPECT_FALSE(client::parseIsolation(wrong, unused)) << wrong;
}

// A parameter moved on a member of a group reaches its own plug-in only.
TEST(LiveRack, AParameterMovedOnAGroupMemberIsThatChainsAlone)
{
    TempDir dir;
    const std::string gain = gainJob(dir);
    const client::LiveOptions options = liveOptionsFor(gain, rate, period, deadlineMicros);
    auto rack = openTogether({options, options});
    ASSERT_NE(rack, nullptr);
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    ASSERT_TRUE(client::setParameter(*rack->chains[1], 0, 0, 0.0625f, 0));  // gain 0.25
    std::vector<Track> tracks = makeTracks(2, rate);
    play(*rack, tracks);
    const std::vector<bool> first = wetBlocks(tracks[0], 0.5f), second = wetBlocks(tracks[1], 0.25f);
    EXPECT_EQ(std::count(first.begin() + 1, first.end(), false), 0);
    EXPECT_EQ(std::count(second.begin() + 1, second.end(), false), 0);
    EXPECT_EQ(client::liveParameterValue(*rack->chains[1], 0, 0), 0.0625f);
}

}  // namespace
}  // namespace tarvo
