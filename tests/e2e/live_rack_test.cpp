// Racks of live chains against the real bridge, without an audio server: a
// thread calls processRack every period by the clock. Isolation: chains
// grouped in shared bridge processes as asked, a crash in a group moving
// the faulty chain into a process of its own, the others wet again, and
// each chain's output its own, bit for bit.
#include "bridge_support.h"
#include "chain_play.h"
#include "juce_support.h"
#include "live_events.h"

#include "client/chain_parameters.h"
#include "client/live_rack.h"
#include "job/job_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <random>
#include <set>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t period = 128;

std::string gainJob(const TempDir& dir)
{
    return dir.write("gain.json", testGainJobText({{"Gain", 0.125f}}));  // × 0.5
}

std::string passThroughJob(const TempDir& dir)
{
    return dir.write("through.json", R"({"fx_chain": []})");
}

// A deadline far beyond the period: what these tests check is whose output
// each block is, never how quick a shared machine is (a block that missed
// the default 60 % of a period on a busy machine would read as lost).
constexpr std::int64_t deadlineMicros = 20000;

struct Track {
    std::vector<float> inLeft, inRight, outLeft, outRight;
};

// Noise of each track's own, with one of the test plug-in's markers at the
// frames given.
std::vector<Track> makeTracks(std::size_t count, std::size_t frames, std::size_t markedTrack = SIZE_MAX,
                              const std::vector<std::size_t>& markers = {}, float marker = 0.0f)
{
    std::vector<Track> tracks(count);
    for (std::size_t t = 0; t < count; ++t) {
        std::mt19937 random(static_cast<unsigned>(t + 7));
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        for (std::size_t i = 0; i < frames; ++i) {
            tracks[t].inLeft.push_back(sample(random));
            tracks[t].inRight.push_back(sample(random));
        }
        tracks[t].outLeft.assign(frames, 0.0f);
        tracks[t].outRight.assign(frames, 0.0f);
    }
    for (const std::size_t at : markers)
        tracks[markedTrack].inLeft[at] = marker;
    return tracks;
}

// Each chain's count of missed deadlines after each block played.
using MissesByBlock = std::vector<std::vector<std::uint64_t>>;

// processRack once per period by the clock, from a thread of its own.
MissesByBlock play(client::LiveRack& rack, std::vector<Track>& tracks)
{
    MissesByBlock misses(tracks.size());
    std::vector<client::RackTrack> buffers(tracks.size());
    playByTheClock(tracks[0].inLeft.size() / period, period, rate, [&](std::size_t n) {
        const std::size_t at = n * period;
        for (std::size_t t = 0; t < tracks.size(); ++t)
            buffers[t] = {tracks[t].inLeft.data() + at, tracks[t].inRight.data() + at, tracks[t].outLeft.data() + at,
                          tracks[t].outRight.data() + at};
        client::processRack(rack, buffers.data(), period);
        for (std::size_t t = 0; t < tracks.size(); ++t)
            misses[t].push_back(rack.chains[t]->status.deadlineMisses.load(std::memory_order_relaxed));
    });
    return misses;
}

// For each block: was it exactly the chain's (input × gain, both channels)?
std::vector<bool> wetBlocks(const Track& track, float gain)
{
    std::vector<bool> wet;
    for (std::size_t start = 0; start + period <= track.outLeft.size(); start += period) {
        bool same = true;
        for (std::size_t i = start; i < start + period && same; ++i)
            same = track.outLeft[i] == track.inLeft[i] * gain && track.outRight[i] == track.inRight[i] * gain;
        wet.push_back(same);
    }
    return wet;
}

// Blocks not the chain's own after the first (which crossfades from the
// fallback, as every start does). Only a deadline missed makes more: the
// missed block, and the crossfade back after it; a loaded machine may miss
// some, and the chain says how many.
std::uint64_t notWetAfterTheStart(const std::vector<bool>& wet)
{
    return static_cast<std::uint64_t>(std::count(wet.begin() + 1, wet.end(), false));
}

bool allWet(const client::LiveRack& rack)
{
    return std::all_of(rack.chains.begin(), rack.chains.end(), [](const auto& chain) {
        return client::readLiveStatus(chain->status).state == client::LiveState::wet;
    });
}

std::set<std::uint32_t> bridgePids(const client::LiveRack& rack)
{
    std::set<std::uint32_t> pids;
    for (const auto& chain : rack.chains)
        pids.insert(client::readLiveStatus(chain->status).bridgePid);
    return pids;
}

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
    client::RackIsolation isolation;
    isolation.mode = client::Isolation::together;
    isolation.threads = 2;
    std::string error;
    auto rack = client::openLiveRack(options, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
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
    client::RackIsolation isolation;
    isolation.mode = client::Isolation::together;
    std::string error;
    const client::LiveOptions options = liveOptionsFor(job, rate, period, deadlineMicros);
    auto rack = client::openLiveRack({options, options}, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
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
    std::vector<Track> tracks = makeTracks(3, rate * 5);
    const std::string saved = (dir.path / "saved" / "slow.json").string();
    bool written = false;
    std::string why;
    std::thread saving([&] {
        sleepMilliseconds(1000);
        written = client::saveJob(*rack->chains[2], saved, why);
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
    client::RackIsolation isolation;
    isolation.mode = client::Isolation::together;
    std::string error;
    auto rack = client::openLiveRack(options, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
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

// A new block size for the whole rack: the group goes through its fallback
// and comes back in a fresh bridge serving the new format.
TEST(LiveRack, AGroupTakesUpAFormatChange)
{
    TempDir dir;
    const std::string gain = gainJob(dir);
    std::vector<client::LiveOptions> options(2, liveOptionsFor(gain, rate, period, deadlineMicros));
    EventLog log;
    log.listen(options[0]);
    client::RackIsolation isolation;
    isolation.mode = client::Isolation::together;
    std::string error;
    auto rack = client::openLiveRack(options, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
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
    client::RackIsolation isolation;
    isolation.mode = client::Isolation::together;
    std::string error;
    const client::LiveOptions options = liveOptionsFor(gain, rate, period, deadlineMicros);
    auto rack = client::openLiveRack({options, options}, error, isolation);
    ASSERT_NE(rack, nullptr) << error;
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
