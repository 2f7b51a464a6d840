// Racks whose group bridge goes wrong: a crash or a hang moving the faulty
// chain into a process of its own and the others wet again, requests while
// the group is retired, a plug-in that never finishes loading, a member the
// group cannot set up.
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

struct GroupFault {
    const char* name;
    float marker;  // the test plug-in crashes or stalls for good on a block holding it
};

class GroupFaults : public testing::TestWithParam<GroupFault> {};

// Eight chains in one group bridge; track 3's plug-in crashes (or hangs) at
// 0.5 s and again at 6 s. The first fault ends the group: every chain
// plays its fallback, track 3 goes on in a bridge of its own (named by the
// crash line, or as the member a thread is stuck in), the other seven in a
// fresh group; once that is back, the second fault costs the seven nothing.
// (The 5.5 s between the faults leave room for a slow start of the fresh
// bridges, under Wine on a loaded machine too.)
TEST_P(GroupFaults, MoveTheFaultyChainIntoABridgeOfItsOwn)
{
    const bool crash = GetParam().marker == 12345.0f;
    TempDir dir;
    const std::string job = gainJob(dir);
    std::vector<client::LiveOptions> options(8, liveOptionsFor(job, rate, period, deadlineMicros));
    std::vector<std::unique_ptr<EventLog>> logs;
    for (client::LiveOptions& o : options) {
        logs.push_back(std::make_unique<EventLog>());
        logs.back()->listen(o);
    }
    auto rack = openTogether(options, 2);
    ASSERT_NE(rack, nullptr);
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    EXPECT_EQ(bridgePids(*rack).size(), 1u);
    EXPECT_EQ(client::readLiveStatus(rack->chains[0]->status).sharing, 8u);

    const std::size_t firstCrash = rate / 2, secondCrash = rate * 6;
    std::vector<Track> tracks = makeTracks(8, rate * 8, 2, {firstCrash, secondCrash}, GetParam().marker);
    const MissesByBlock misses = play(*rack, tracks);

    const client::LiveStatus moved = client::readLiveStatus(rack->chains[2]->status);
    EXPECT_TRUE(moved.movedOut);
    EXPECT_EQ(moved.sharing, 1u);
    EXPECT_EQ(moved.restarts, 2u) << "the group's restart, then its own";
    if (crash)
        EXPECT_EQ(moved.lastCrashLine.rfind("[CRASH] tarvo_bridge exception code=0xc0000005", 0), 0u);
    else
        EXPECT_TRUE(moved.lastCrashLine.empty()) << moved.lastCrashLine;
    EXPECT_FALSE(logs[2]->textsOf(client::LiveEvent::movedOut).empty());
    const std::uint32_t groupPid = client::readLiveStatus(rack->chains[0]->status).bridgePid;
    EXPECT_NE(moved.bridgePid, groupPid);

    const std::size_t firstBlock = firstCrash / period, secondBlock = secondCrash / period;
    const std::vector<bool> faulty = wetBlocks(tracks[2], 0.5f);
    EXPECT_FALSE(faulty[firstBlock]);
    EXPECT_FALSE(faulty[secondBlock]);
    EXPECT_TRUE(std::find(faulty.begin() + firstBlock + 1, faulty.begin() + secondBlock, true) !=
                faulty.begin() + secondBlock) << "track 3 never wet again in its own bridge";
    for (const std::size_t t : {0, 1, 3, 4, 5, 6, 7}) {
        const client::LiveStatus status = client::readLiveStatus(rack->chains[t]->status);
        EXPECT_EQ(status.bridgePid, groupPid) << "track " << t + 1;
        EXPECT_EQ(status.sharing, 7u);
        EXPECT_EQ(status.restarts, 1u);
        EXPECT_FALSE(status.movedOut);
        EXPECT_TRUE(status.lastCrashLine.empty()) << "the crash is track 3's";
        const std::vector<bool> wet = wetBlocks(tracks[t], 0.5f);
        // It shared the crashed process: blocks of it were lost (those of
        // the crash's own period may have been served before the fault;
        // a hang is seen after 500 ms without output).
        const auto lost = std::find(wet.begin() + static_cast<std::ptrdiff_t>(firstBlock), wet.end(), false);
        ASSERT_NE(lost, wet.end()) << "track " << t + 1;
        // Wet again before the second crash, and from then on every block
        // is the chain's own, but for deadlines a loaded machine missed
        // (each costs the missed block and the crossfade back after it).
        const auto back = std::find(lost, wet.end(), true);
        ASSERT_LT(back - wet.begin(), static_cast<std::ptrdiff_t>(secondBlock)) << "track " << t + 1;
        const std::size_t backBlock = static_cast<std::size_t>(back - wet.begin());
        const std::uint64_t missedSince = misses[t].back() - misses[t][backBlock - 1];
        EXPECT_LE(static_cast<std::uint64_t>(std::count(back, wet.end(), false)), 2 * missedSince)
            << "track " << t + 1 << " lost blocks after the first crash was over";
        const std::vector<std::string> told = logs[t]->textsOf(client::LiveEvent::movedOut);
        ASSERT_FALSE(told.empty()) << "told which chain moved";
        EXPECT_EQ(told[0], std::string("track 3 ") + (crash ? "crashed" : "hung") +
                               " its group bridge: moved out of this chain's group");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, GroupFaults,
                         testing::Values(GroupFault{"crash", 12345.0f}, GroupFault{"hang", 23456.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request to the bridge from another thread while the group is retired
// under it (track 2's plug-in crashes the group): the request either gets
// its answer or hears that no bridge serves, and the engine process lives.
TEST(LiveRack, RequestsWhileTheGroupIsRetiredAreAnsweredOrRefused)
{
    TempDir dir;
    const std::string job = gainJob(dir);
    const client::LiveOptions options = liveOptionsFor(job, rate, period, deadlineMicros);
    auto rack = openTogether({options, options});
    ASSERT_NE(rack, nullptr);
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    std::vector<Track> tracks = makeTracks(2, rate * 8, 1, {rate * 4}, 12345.0f);
    std::atomic<bool> playing{true};
    std::size_t answered = 0, refused = 0;
    std::thread asking([&] {
        while (playing.load()) {
            std::string why;
            if (client::findLiveParameter(*rack->chains[0], 0, "Gain", why))
                ++answered;
            else
                ++refused;
        }
    });
    play(*rack, tracks);
    playing.store(false);
    asking.join();
    EXPECT_TRUE(client::readLiveStatus(rack->chains[1]->status).movedOut);
    EXPECT_GT(answered, 0u);
    ASSERT_TRUE(waitFor([&] { return allWet(*rack); }, 60000));
    std::string why;
    EXPECT_TRUE(client::findLiveParameter(*rack->chains[0], 0, "Gain", why)) << why << " (" << refused << " refused)";
}


// A plug-in that never finishes loading, in a group: the chain holding it
// is the one moved out once the group is not ready in time, the other is
// wet after one restart, and the one that hangs gives up alone once no
// bridge of its own got ready in its budget of starts.
TEST(LiveRack, AChainThatHangsWhileLoadingMovesOutAndTheOthersPlay)
{
    TempDir dir;
    const std::string hang = dir.write(
        "hang.json", R"({"fx_chain": [{"type": "vst3", "path": ")" TARVO_FAULTY_VST3_DIR R"(/HangOnLoad.vst3"}]})");
    std::vector<client::LiveOptions> options{liveOptionsFor(gainJob(dir), rate, period, deadlineMicros),
                                             liveOptionsFor(hang, rate, period, deadlineMicros)};
    EventLog logs[2];
    for (std::size_t t = 0; t < 2; ++t) {
        options[t].readyTimeoutMs = 3000;
        logs[t].listen(options[t]);
    }
    auto rack = openTogether(options);
    ASSERT_NE(rack, nullptr);
    const std::int64_t opened = steadyNanos();
    ASSERT_TRUE(waitFor([&] { return client::readLiveStatus(rack->chains[0]->status).state == client::LiveState::wet; },
                        60000));
    // Two ready timeouts at most: the group's, then the fresh group's start.
    EXPECT_LT(steadyNanos() - opened, std::int64_t{2} * 3000 * 1000000 + std::int64_t{10} * 1000000000);
    std::vector<Track> tracks = makeTracks(2, rate);
    play(*rack, tracks);
    EXPECT_LE(notWetAfterTheStart(wetBlocks(tracks[0], 0.5f)),
              2 * client::readLiveStatus(rack->chains[0]->status).deadlineMisses);
    EXPECT_FALSE(client::readLiveStatus(rack->chains[0]->status).movedOut);
    EXPECT_EQ(client::readLiveStatus(rack->chains[0]->status).restarts, 1u);

    // (The state turns to failed just before the chain tells why.)
    ASSERT_TRUE(waitFor([&] {
        return client::readLiveStatus(rack->chains[1]->status).state == client::LiveState::failed
               && !logs[1].textsOf(client::LiveEvent::gaveUp).empty();
    }, 120000));
    EXPECT_TRUE(client::readLiveStatus(rack->chains[1]->status).movedOut);
    EXPECT_EQ(logs[1].textsOf(client::LiveEvent::movedOut),
              std::vector<std::string>{"track 2 did not finish loading in its group bridge: it goes on in a bridge of its own"});
    EXPECT_EQ(logs[1].textsOf(client::LiveEvent::gaveUp),
              std::vector<std::string>{"gave up: no bridge got ready in 4 starts in a row"});
    EXPECT_EQ(client::readLiveStatus(rack->chains[0]->status).state, client::LiveState::wet);
}

// A member the group bridge cannot set up (its job file is empty) goes on
// alone; the members the group serves count only each other as sharing it,
// whether they stand before the refused one or after it.
TEST(LiveRack, AMemberTheGroupRefusesMovesOutAndTheOthersShareWithoutIt)
{
    TempDir dir;
    const std::string gain = gainJob(dir);
    const std::string empty = dir.write("empty.json", "");
    std::vector<client::LiveOptions> options{liveOptionsFor(gain, rate, period, deadlineMicros),
                                             liveOptionsFor(empty, rate, period, deadlineMicros),
                                             liveOptionsFor(gain, rate, period, deadlineMicros)};
    EventLog logs[3];
    for (std::size_t t = 0; t < 3; ++t)
        logs[t].listen(options[t]);
    auto rack = openTogether(options);
    ASSERT_NE(rack, nullptr);
    ASSERT_TRUE(waitFor([&] {
        return client::readLiveStatus(rack->chains[0]->status).state == client::LiveState::wet
               && client::readLiveStatus(rack->chains[2]->status).state == client::LiveState::wet
               && !logs[1].textsOf(client::LiveEvent::movedOut).empty();
    }, 60000));
    const client::LiveStatus first = client::readLiveStatus(rack->chains[0]->status);
    const client::LiveStatus third = client::readLiveStatus(rack->chains[2]->status);
    EXPECT_EQ(first.sharing, 2u) << "track 1 stands before the refused one";
    EXPECT_EQ(third.sharing, 2u);
    EXPECT_EQ(first.bridgePid, third.bridgePid);
    EXPECT_FALSE(first.movedOut);
    for (const std::size_t t : {0, 2})
        EXPECT_EQ(logs[t].textsOf(client::LiveEvent::wet).front(), "a group bridge serves 2 chains (latency 0 samples)");

    const client::LiveStatus refused = client::readLiveStatus(rack->chains[1]->status);
    EXPECT_TRUE(refused.movedOut);
    EXPECT_EQ(refused.sharing, 1u);
    EXPECT_NE(refused.bridgePid, first.bridgePid);
    EXPECT_EQ(logs[1].textsOf(client::LiveEvent::movedOut),
              std::vector<std::string>{"track 2 could not be set up in its group: it goes on in a bridge of its own"});
    const std::vector<std::string> failed = logs[1].textsOf(client::LiveEvent::failedToStart);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), "the group bridge could not serve it");
}

}  // namespace
}  // namespace tarvo
