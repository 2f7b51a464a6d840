// Racks of chains in one tarvo_live under a real JACK server (the fixture's
// jackd, as for a single chain): a player client with a pair of ports per
// track plays each track's signal, a recorder records what comes back, and
// each track's output is judged against its own input; a crash costs the
// others at most their group's restart, and Ctrl-C leaves nothing behind.
#include "bridge_support.h"
#include "chain_play.h"
#include "jack_fixture.h"
#include "jack_server.h"
#include "juce_support.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <regex>

namespace tarvo {
namespace {

using namespace testing_support;

// The rack's player and recorder: one JACK client each, a pair of ports per
// track, counting the frames of the cycles they run as a single chain's
// player and recorder do (jack_live_test.cpp): a cycle the server skips is
// skipped by both alike.
struct RackClient {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;              // 2 per track
    std::vector<std::vector<float>> signal;       // per port: what is played, or what was recorded
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> done{0};
    const RackClient* clock = nullptr;
    bool player = true;
    ~RackClient()
    {
        if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
};

int onRackProcess(jack_nframes_t frames, void* argument)
{
    RackClient& rack = *static_cast<RackClient*>(argument);
    if (rack.player && rack.go.load())
        rack.started.store(true);
    const bool running = rack.player ? rack.started.load() : rack.clock->started.load();
    const std::uint64_t at = rack.done.load();
    const std::uint64_t length = rack.signal.front().size();
    for (std::size_t p = 0; p < rack.ports.size(); ++p) {
        auto* buffer = static_cast<float*>(jack_port_get_buffer(rack.ports[p], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            if (rack.player)
                buffer[i] = running && at + i < length ? rack.signal[p][at + i] : 0.0f;
            else if (running && at + i < length)
                rack.signal[p][at + i] = buffer[i];
        }
    }
    if (running)
        rack.done.store(std::min<std::uint64_t>(at + frames, length));
    return 0;
}

bool openRackClient(RackClient& rack, const char* name, bool player, std::size_t tracks)
{
    rack.player = player;
    jack_status_t status{};
    rack.client = jack_client_open(name, JackNoStartServer, &status);
    if (rack.client == nullptr)
        return false;
    rack.ports.clear();
    for (std::size_t t = 0; t < tracks; ++t)
        for (int channel = 1; channel <= 2; ++channel) {
            const std::string port = "t" + std::to_string(t) + (player ? "_out_" : "_in_") + std::to_string(channel);
            rack.ports.push_back(jack_port_register(rack.client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                    player ? JackPortIsOutput : JackPortIsInput, 0));
        }
    jack_set_process_callback(rack.client, onRackProcess, &rack);
    return jack_activate(rack.client) == 0;
}

// Runs tarvo_live on `jobs` (one track each, its ports on the player's and
// the recorder's, `extra` options after), waits until `wetPattern` (a
// regular expression) has been said for every track, plays the player's
// signal through the rack into the recorder, and stops it with SIGINT.
// Returns its lines; `exitCode` its exit code.
void playRackThroughLive(RackClient& player, RackClient& recorder, const std::vector<std::string>& jobs,
                         const std::vector<std::string>& extra, const std::string& wetPattern,
                         std::vector<std::string>& lines, int& exitCode)
{
    std::vector<std::string> arguments = jobs;
    arguments.insert(arguments.end(), {"--bridge", bridgePath()});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        const std::string n = std::to_string(t);
        arguments.insert(arguments.end(), {"--in", "rackplayer:t" + n + "_out_1,rackplayer:t" + n + "_out_2",
                                           "--out", "rackrecorder:t" + n + "_in_1,rackrecorder:t" + n + "_in_2"});
    }
    client::BridgeProcess live;
    ASSERT_TRUE(client::startBridge(live, TARVO_LIVE_PATH, arguments));
    const std::regex wet(wetPattern);
    ASSERT_TRUE(waitFor([&] {
        std::size_t said = 0;
        for (const std::string& line : client::bridgeErrorLines(live))
            said += std::regex_search(line, wet);
        return said >= jobs.size();
    }, 120000)) << testing::PrintToString(client::bridgeErrorLines(live));
    ASSERT_TRUE(waitFor([&] {
        for (jack_port_t* port : recorder.ports)
            if (jack_port_connected(port) == 0)
                return false;
        return true;
    }));
    player.go.store(true);
    ASSERT_TRUE(waitFor([&] { return recorder.done.load() >= recorder.signal.front().size(); }, 120000));
    kill(static_cast<pid_t>(live.child.pid), SIGINT);
    ASSERT_TRUE(client::waitBridge(live, 60000));
    lines = client::bridgeErrorLines(live);
    exitCode = live.exit.exitCode;
}

// Eight tracks in one tarvo_live, each a gain chain of its own with its own
// signal; the fourth one's signal carries the crash marker. The crashing one
// falls back and comes back wet in a fresh bridge of its own. Each bridge
// alone: every other track stays wet throughout (bar the fallback of its own
// misses). All in one group bridge: every other track falls back with the
// group and is wet again after one restart, without the crashing track.
struct RackCrashCase {
    const char* name;
    const char* isolation;
    unsigned othersRestarts;
};

class LiveRackUnderJack : public testing::TestWithParam<RackCrashCase> {};

TEST_P(LiveRackUnderJack, OneCrashingChainCostsTheOthersAtMostOneRestart)
{
    constexpr std::size_t tracks = 8, crashing = 3;
    TempDir dir;
    JackServer server;
    RackClient player, recorder;
    std::vector<LiveRun> runs;
    for (std::size_t t = 0; t < tracks; ++t) {
        LiveRun run = signal(4.0, t == crashing ? 12345.0f : 0.0f, rate);
        std::mt19937 random(static_cast<unsigned>(100 + t));  // a signal of its own per track
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        for (std::size_t i = 0; i < run.inLeft.size(); ++i)
            if (!(t == crashing && i == rate)) {
                run.inLeft[i] = sample(random);
                run.inRight[i] = sample(random);
            }
        player.signal.push_back(run.inLeft);
        player.signal.push_back(run.inRight);
        runs.push_back(run);
    }
    recorder.signal.assign(2 * tracks, std::vector<float>(runs[0].inLeft.size(), 0.0f));
    recorder.clock = &player;
    // The signals are in place before the clients' callbacks can run.
    ASSERT_TRUE(waitFor([&] { return openRackClient(player, "rackplayer", true, tracks); }, 30000)) << "jackd did not come up";
    ASSERT_TRUE(openRackClient(recorder, "rackrecorder", false, tracks));

    const std::string preset = makePresetBase64(testGainBundle(), {{"Gain", 0.125f}});  // a gain of 0.5
    ASSERT_FALSE(preset.empty());
    std::vector<std::string> jobs;
    for (std::size_t t = 0; t < tracks; ++t)
        jobs.push_back(dir.write("track" + std::to_string(t) + ".json",
                                 R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle()
                                     + R"(", "preset_b64": ")" + preset + R"("}]})"));
    std::vector<std::string> lines;
    int exitCode = -1;
    playRackThroughLive(player, recorder, jobs, {"--isolation", GetParam().isolation}, "^tarvo_live: track[0-9]: wet: ",
                        lines, exitCode);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(exitCode, 0) << testing::PrintToString(lines);

    for (std::size_t t = 0; t < tracks; ++t) {
        LiveRun& run = runs[t];
        run.outLeft = recorder.signal[2 * t];
        run.outRight = recorder.signal[2 * t + 1];
        const std::string name = "track" + std::to_string(t);
        run.lines.clear();
        for (const std::string& line : lines)  // this track's lines, as a lone tarvo_live writes them
            if (line.rfind("tarvo_live: " + name + ": ", 0) == 0)
                run.lines.push_back("tarvo_live: " + line.substr(14 + name.size()));
        const Summary summary = summaryOf(run);
        const std::vector<BlockKind> kinds = blockKinds(run.inLeft, run.outLeft, 0.5f, 0, period);
        for (std::size_t b = 0; b < kinds.size(); ++b)
            ASSERT_NE(kinds[b], BlockKind::wrong) << name << " block " << b;
        EXPECT_EQ(summary.state, "wet") << name;
        if (t == crashing) {
            EXPECT_EQ(summary.restarts, 1u);
            EXPECT_TRUE(saidLine(run, "^tarvo_live: crashed: ")) << testing::PrintToString(run.lines);
            EXPECT_NE(kinds[rate / period], BlockKind::wet);
            EXPECT_GT(std::count(kinds.begin() + rate / period + 1, kinds.end(), BlockKind::wet), 0)
                << "never wet again";
            if (GetParam().othersRestarts != 0) {
                EXPECT_TRUE(saidLine(run, "^tarvo_live: moved out of its group: track3 crashed its group bridge"))
                    << testing::PrintToString(run.lines);
                EXPECT_TRUE(saidLine(run, "wet \\(moved out of its group into a bridge of its own\\)$"));
            }
        } else {
            EXPECT_EQ(summary.restarts, GetParam().othersRestarts) << name;
            const auto notWet =
                static_cast<std::size_t>(kinds.size() - std::count(kinds.begin(), kinds.end(), BlockKind::wet));
            EXPECT_LE(notWet, 2 * summary.fallback) << name << ": blocks not wet beyond its own fallback";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Isolations, LiveRackUnderJack,
                         testing::Values(RackCrashCase{"individually", "individually", 0},
                                         RackCrashCase{"together", "together", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight pass-through tracks in one group bridge, each with a signal of its
// own: every track gets its own input back, bit for bit, block for block.
TEST(LiveGroupUnderJack, EveryMemberGetsItsOwnBlocksBackBitForBit)
{
    constexpr std::size_t tracks = 8;
    TempDir dir;
    JackServer server;
    RackClient player, recorder;
    for (std::size_t t = 0; t < tracks; ++t) {
        std::mt19937 random(static_cast<unsigned>(200 + t));
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<float> signal(rate * 3);
            for (float& s : signal)
                s = sample(random);
            player.signal.push_back(signal);
        }
    }
    recorder.signal.assign(2 * tracks, std::vector<float>(rate * 3, 0.0f));
    recorder.clock = &player;
    ASSERT_TRUE(waitFor([&] { return openRackClient(player, "rackplayer", true, tracks); }, 30000)) << "jackd did not come up";
    ASSERT_TRUE(openRackClient(recorder, "rackrecorder", false, tracks));
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    std::vector<std::string> lines;
    int exitCode = -1;
    playRackThroughLive(player, recorder, std::vector<std::string>(tracks, job), {"--isolation", "together"},
                        ": wet: a group bridge serves 8 chains", lines, exitCode);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(exitCode, 0) << testing::PrintToString(lines);
    for (std::size_t p = 0; p < 2 * tracks; ++p)
        EXPECT_EQ(recorder.signal[p], player.signal[p]) << "track " << p / 2 << " channel " << p % 2;
    for (std::size_t t = 0; t < tracks; ++t) {
        LiveRun run;
        const std::string name = t == 0 ? "pass" : "pass_" + std::to_string(t + 1);
        for (const std::string& line : lines)
            if (line.rfind("tarvo_live: " + name + ": ", 0) == 0)
                run.lines.push_back("tarvo_live: " + line.substr(14 + name.size()));
        EXPECT_EQ(summaryOf(run).state, "wet") << name << testing::PrintToString(lines);
        EXPECT_EQ(summaryOf(run).restarts, 0u) << name;
    }
}

// Ctrl-C ends a rack at once, whatever its callback was doing when JACK let
// go of it (JACK ends a deactivated client's process thread with an
// asynchronous cancel), and leaves no bridge and no block behind.
struct InterruptCase {
    std::size_t chains;
    const char* isolation;
};

class RackInterrupted : public testing::TestWithParam<InterruptCase> {};

TEST_P(RackInterrupted, EndsWithinTwoSecondsTwentyTimesLeavingNothing)
{
    const std::size_t chains = GetParam().chains;
    TempDir dir;
    JackServer server;
    std::vector<std::string> arguments;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    for (std::size_t c = 0; c < chains; ++c)
        arguments.push_back(job);
    arguments.insert(arguments.end(), {"--bridge", bridgePath(), "--isolation", GetParam().isolation});
    for (int run = 0; run < 20; ++run) {
        client::BridgeProcess live;
        ASSERT_TRUE(client::startBridge(live, TARVO_LIVE_PATH, arguments));
        const std::string prefix = "tarvo_live_" + std::to_string(live.child.pid) + "_";
        ASSERT_TRUE(waitFor([&] {
            std::size_t wet = 0;
            for (const std::string& line : client::bridgeErrorLines(live))
                wet += line.find(": wet: ") != std::string::npos ? 1 : 0;
            return wet == chains;
        }, 120000)) << "run " << run << ": " << testing::PrintToString(client::bridgeErrorLines(live));
        sleepMilliseconds(200 + 37 * static_cast<std::uint32_t>(run % 7));  // the callbacks busy with every chain
        kill(static_cast<pid_t>(live.child.pid), SIGINT);
        EXPECT_TRUE(client::waitBridge(live, 2000)) << "run " << run << ": still running 2 s after Ctrl-C";
        if (client::bridgeRunning(live)) {
            client::killBridge(live);
            client::waitBridge(live, 10000);
        }
        EXPECT_EQ(live.exit.exitCode, 0) << "run " << run;
        EXPECT_EQ(processesNaming("--shm " + prefix), std::vector<std::string>{}) << "run " << run << ": bridges left";
        EXPECT_EQ(processesNaming(prefix), std::vector<std::string>{}) << "run " << run << ": processes left naming its blocks";
        EXPECT_EQ(blocksNamed(prefix), 0u) << "run " << run << ": blocks left";
    }
}

INSTANTIATE_TEST_SUITE_P(Racks, RackInterrupted,
                         testing::Values(InterruptCase{8, "individually"}, InterruptCase{64, "individually"},
                                         InterruptCase{8, "together"}, InterruptCase{64, "8"}),
                         [](const auto& info) {
                             return std::to_string(info.param.chains) + "_chains_" +
                                    (std::string(info.param.isolation) == "8" ? std::string("in_groups_of_8")
                                                                              : std::string(info.param.isolation));
                         });

}  // namespace
}  // namespace tarvo
