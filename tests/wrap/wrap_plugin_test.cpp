// The wrapper plug-in in a host of the tests' own (lv2_test_host.h), with
// the real tarvo_wrap, bridge and test plug-ins: runs of any length, the
// latency it reports, controls at their frames, free-wheeling, bypass,
// state through the bridge, an instrument's MIDI, a crash and a hang, and
// its threads under a real-time host thread.
#include "environment_setting.h"
#include "lv2_test_host.h"
#include "wrap_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr double rate = 48000.0;

struct Opened {
    TempDir dir;
    EnvironmentSetting lv2Path{"LV2_PATH", nullptr};
    Wrapped wrapped;
    Lv2TestHost host;
};

// Wraps `arguments`, and loads and activates the plug-in in the test host.
void openWrapped(Opened& opened, const std::vector<std::string>& arguments, const HostOffer& offer)
{
    opened.wrapped = wrapInto(opened.dir, arguments);
    ASSERT_FALSE(opened.wrapped.uri.empty());
    EnvironmentSetting folder("LV2_PATH", lv2Folder(opened.dir).c_str());
    std::string error;
    ASSERT_TRUE(openHost(opened.host, opened.wrapped.uri, offer, error)) << error;
    activateHost(opened.host);
}

HostOffer offline()
{
    return HostOffer{};  // map, but no block length: ffmpeg's and lv2apply's kind
}

HostOffer fixedLength(std::uint32_t length)
{
    HostOffer offer;
    offer.nominalLength = offer.minLength = offer.maxLength = length;
    offer.fixedLength = true;
    return offer;
}

HostOffer boundedLength(std::uint32_t nominal, std::uint32_t most)
{
    HostOffer offer;
    offer.nominalLength = nominal;
    offer.minLength = 1;
    offer.maxLength = most;
    return offer;
}

// ---- runs, blocks and latency -----------------------------------------------------------

struct RunCase {
    const char* name;
    HostOffer offer;
    std::vector<std::uint32_t> runs;
    std::uint32_t added;  // what the re-blocking adds to the latency
    int pluginLatency;    // the test gain's own
    std::size_t frames = 24576;  // whole runs for a host that promised them
};

class WrapRuns : public testing::TestWithParam<RunCase> {};

// Whatever the runs, the output is the chain's, exactly, as late as the
// latency port says: the plug-in's own latency plus one block where the
// host's runs are not whole blocks. (Free-wheeling, so that no block is
// late on a busy machine; the deadline has a test of its own.)
TEST_P(WrapRuns, GiveTheChainsOutputAsLateAsTheLatencyPortSays)
{
    const RunCase& c = GetParam();
    Opened opened;
    const std::string job = jobOfOne(opened.dir, "gain.json", "vst3", testVst3("TarvoTestGain"),
                                    "\"Gain\": 2, \"Latency\": " + std::to_string(c.pluginLatency));
    openWrapped(opened, {job}, c.offer);
    if (HasFatalFailure())
        return;
    setControl(opened.host, "freewheel", 1.0f);
    const Stereo in = noise(c.frames);
    const Rendered out = renderThrough(opened.host, in.left, in.right, c.runs);
    const std::size_t latency = c.added + static_cast<std::size_t>(c.pluginLatency);
    EXPECT_EQ(out.latencyAfterRuns.back(), static_cast<float>(latency));
    EXPECT_EQ(out.left, delayedTimes(in.left, latency, 2.0f));
    EXPECT_EQ(out.right, delayedTimes(in.right, latency, 2.0f));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, WrapRuns,
    testing::Values(RunCase{"no_length_one_frame_a_run", offline(), {1}, 256, 0},
                    RunCase{"no_length_odd_runs", offline(), {1000, 7, 33, 4096}, 256, 0},
                    RunCase{"no_map_no_options", HostOffer{48000.0, false}, {300}, 256, 0},
                    RunCase{"fixed_256", fixedLength(256), {256}, 0, 0},
                    RunCase{"fixed_4096_as_calls_of_whole_blocks", fixedLength(4096), {4096}, 0, 0},
                    RunCase{"fixed_1000_in_blocks_of_250", fixedLength(1000), {1000}, 0, 0, 24000},
                    RunCase{"bounded_split_runs", boundedLength(128, 1024), {128, 50, 78, 1024}, 128, 0},
                    RunCase{"plugin_latency_reported_beside", offline(), {512}, 256, 100},
                    RunCase{"fixed_with_plugin_latency", fixedLength(128), {128}, 0, 100}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// A host that promised whole blocks and then runs a shorter one (the end
// of a file) is gathered from then on: the output stays whole, one block
// later, and the latency port says so.
TEST(WrapRuns, AHostThatBreaksItsPromiseOfWholeBlocksIsGatheredFromThenOn)
{
    Opened opened;
    openWrapped(opened, {jobOfOne(opened.dir, "gain.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 2")},
                fixedLength(256));
    if (HasFatalFailure())
        return;
    setControl(opened.host, "freewheel", 1.0f);
    const Stereo in = noise(256 * 10 + 100);  // whole blocks, then a short run
    const Rendered out = renderThrough(opened.host, in.left, in.right, {256});
    EXPECT_EQ(out.latencyAfterRuns.front(), 0.0f);
    EXPECT_EQ(out.latencyAfterRuns.back(), 256.0f);
    const std::vector<float> whole = delayedTimes(in.left, 0, 2.0f);
    EXPECT_TRUE(std::equal(out.left.begin(), out.left.begin() + 2560, whole.begin()));
}

// ---- controls -------------------------------------------------------------------------------

// A host that splits its run where it moves a control has the change at
// that very frame (gathered into blocks); one that runs whole blocks has
// it at the block's first frame.
TEST(WrapControls, AChangeLandsAtTheFirstFrameOfItsRun)
{
    struct Case {
        HostOffer offer;
        std::uint64_t first, second;
    };
    for (const Case& c : {Case{boundedLength(128, 1024), 1000, 3333}, Case{fixedLength(256), 1024, 3328}}) {
        Opened opened;
        openWrapped(opened, {testVst3("TarvoTestGain")}, c.offer);
        if (HasFatalFailure())
            return;
        setControl(opened.host, "freewheel", 1.0f);
        const Stereo in = noise(8192);
        const std::vector<ControlAt> moves = {{c.first, "gain", 3.0f}, {c.second, "gain", 0.5f}};
        const Rendered out = renderThrough(opened.host, in.left, in.right, {c.offer.nominalLength}, moves);
        const auto latency = static_cast<std::size_t>(out.latencyAfterRuns.back());
        EXPECT_EQ(latency, c.offer.fixedLength ? 0u : 128u);
        std::vector<float> expected(in.left.size(), 0.0f);
        for (std::size_t i = latency; i < in.left.size(); ++i) {
            const std::size_t at = i - latency;
            expected[i] = in.left[at] * (at < c.first ? 1.0f : at < c.second ? 3.0f : 0.5f);
        }
        EXPECT_EQ(out.left, expected) << "nominal " << c.offer.nominalLength;
    }
}

// What the plug-in holds now comes back on each control's output: a value
// its job's automation moves (the input stays where the host left it), and
// one the host set.
TEST(WrapControls, EachControlsOutputShowsTheValueThePluginHoldsNow)
{
    Opened opened;
    const std::string job = opened.dir.write(
        "automated.json", "{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"" + testVst3("TarvoTestGain") +
                              "\", \"automation\": {\"Gain\": [[0, 1], [0.05, 3]]}}]}");
    openWrapped(opened, {job}, fixedLength(256));
    if (HasFatalFailure())
        return;
    setControl(opened.host, "freewheel", 1.0f);
    const Stereo in = noise(4800);
    // The bridge tells the value within a few of its batches: played until
    // it has, for at most a few seconds of audio.
    bool automated = false;
    for (int round = 0; round < 200 && !automated; ++round) {
        renderThrough(opened.host, in.left, in.right, {256});
        automated = std::abs(control(opened.host, "gain_now") - 3.0f) < 1e-4f;
    }
    EXPECT_TRUE(automated) << "gain_now = " << control(opened.host, "gain_now");
    EXPECT_EQ(control(opened.host, "gain"), 1.0f);
    setControl(opened.host, "latency_2", 64.0f);
    bool told = false;
    for (int round = 0; round < 200 && !told; ++round) {
        renderThrough(opened.host, in.left, in.right, {256});
        told = control(opened.host, "latency_2_now") == 64.0f;
    }
    EXPECT_TRUE(told) << "latency_2_now = " << control(opened.host, "latency_2_now");
}

// ---- free-wheeling and the deadline -----------------------------------------------------------

// A plug-in slower than the host's period (20 ms for each block of 256
// frames, which last 5.3 ms): while the host free-wheels the output is the
// chain's, exactly; in real time the late blocks are the dry fallback.
TEST(WrapDeadline, FreeWheelingWaitsForAPluginSlowerThanThePeriod)
{
    Opened opened;
    openWrapped(opened, {jobOfOne(opened.dir, "slow.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 2, \"Slow\": 20")},
                fixedLength(256));
    if (HasFatalFailure())
        return;
    const Stereo in = noise(256 * 16);
    setControl(opened.host, "freewheel", 1.0f);
    const Rendered exact = renderThrough(opened.host, in.left, in.right, {256});
    EXPECT_EQ(exact.left, delayedTimes(in.left, 0, 2.0f));

    setControl(opened.host, "freewheel", 0.0f);
    const Rendered live = renderThrough(opened.host, in.left, in.right, {256});
    int dryBlocks = 0;
    for (std::size_t block = 0; block < 16; ++block)
        dryBlocks += std::equal(live.left.begin() + block * 256, live.left.begin() + block * 256 + 256,
                                in.left.begin() + block * 256);
    EXPECT_GT(dryBlocks, 0) << "every block was waited for, though the host did not free-wheel";
}

// ---- bypass ------------------------------------------------------------------------------------

// Bypassed, the output is the dry input (as late as the chain), crossfaded
// over one block at each switch; the chain is heard again after it.
TEST(WrapBypass, TheEnabledPortSwitchesToTheDryInputAndBack)
{
    Opened opened;
    openWrapped(opened, {jobOfOne(opened.dir, "gain.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 2")},
                fixedLength(256));
    if (HasFatalFailure())
        return;
    setControl(opened.host, "freewheel", 1.0f);
    const Stereo in = noise(256 * 40);
    const Rendered out = renderThrough(opened.host, in.left, in.right, {256},
                                       {{256 * 10, "enabled", 0.0f}, {256 * 25, "enabled", 1.0f}});
    auto block = [&](std::size_t k, float gain) {
        for (std::size_t i = k * 256; i < k * 256 + 256; ++i)
            if (out.left[i] != in.left[i] * gain)
                return false;
        return true;
    };
    EXPECT_TRUE(block(9, 2.0f));
    EXPECT_FALSE(block(10, 1.0f) || block(10, 2.0f)) << "the switch fades over one block";
    for (std::size_t k = 11; k < 25; ++k)
        EXPECT_TRUE(block(k, 1.0f)) << "block " << k;
    for (std::size_t k = 26; k < 40; ++k)
        EXPECT_TRUE(block(k, 2.0f)) << "block " << k;
}

// ---- state ----------------------------------------------------------------------------------------

// The state holds the plug-in's own state, asked of the bridge: restored
// into a fresh instance without its port values, the plug-in still plays
// as it was saved.
TEST(WrapState, ASavedStateRestoresThePluginThroughItsBridge)
{
    Opened first;
    openWrapped(first, {testVst3("TarvoTestGain")}, offline());
    if (HasFatalFailure())
        return;
    const Stereo in = noise(4800);
    setControl(first.host, "gain", 3.0f);
    renderThrough(first.host, in.left, in.right, {480});
    const std::string state = saveHostState(first.host);
    EXPECT_NE(state.find("urn:tarvo:wrap#job"), std::string::npos) << state;

    EnvironmentSetting folder("LV2_PATH", lv2Folder(first.dir).c_str());
    for (const bool withPorts : {false, true}) {
        Lv2TestHost second;
        std::string error;
        ASSERT_TRUE(openHost(second, first.wrapped.uri, offline(), error)) << error;
        ASSERT_TRUE(restoreHostState(second, state, withPorts));
        activateHost(second);
        EXPECT_EQ(control(second, "gain"), withPorts ? 3.0f : 1.0f);
        const Rendered out = renderThrough(second, in.left, in.right, {480});
        EXPECT_EQ(out.left, delayedTimes(in.left, 256, 3.0f)) << "with ports: " << withPorts;
    }
}

// A state is taken only into the chain it came from: one of another
// wrapped plug-in (a session file that names other plug-ins) is refused,
// and the plug-in plays on as it was.
TEST(WrapState, AStateOfAnotherChainIsRefused)
{
    Opened juce;
    openWrapped(juce, {jobOfOne(juce.dir, "gain.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 3")}, offline());
    if (HasFatalFailure())
        return;
    const std::string foreign = saveHostState(juce.host);
    Opened dpf;
    openWrapped(dpf, {testVst3("TarvoDpfGain")}, offline());
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(restoreHostState(dpf.host, foreign, false));
    const Stereo in = noise(4800);
    const Rendered out = renderThrough(dpf.host, in.left, in.right, {480});
    EXPECT_EQ(out.left, delayedTimes(in.left, 256, 0.5f)) << "the DPF gain, as it loads";
}

// ---- an instrument ----------------------------------------------------------------------------------

// The test synth shows the note held (left: N / 128) and the frames since
// its note-on (right): each note is heard from its own frame, behind the
// latency, gathered or not.
TEST(WrapInstrument, EveryNoteIsHeardFromItsFrame)
{
    // Whole blocks straight through, and runs that cut across the blocks
    // they are gathered into (an event lands inside a block, and a block
    // takes events of several runs).
    struct Case {
        HostOffer offer;
        std::vector<std::uint32_t> runs;
    };
    for (const Case& c : {Case{fixedLength(256), {256}}, Case{boundedLength(100, 1024), {37, 250, 13}}}) {
        const HostOffer& offer = c.offer;
        Opened opened;
        openWrapped(opened, {testVst3("TarvoDpfSynth")}, offer);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(opened.host.ports.count("midi_in"), 1u);
        EXPECT_EQ(opened.host.ports.count("in_l"), 0u);
        setControl(opened.host, "freewheel", 1.0f);
        const std::vector<MidiAt> notes = {{0, {0x90, 60, 100}},    {1, {0x90, 62, 100}},   {127, {0x90, 64, 100}},
                                           {255, {0x90, 65, 100}},  {700, {0x80, 65, 0}},   {900, {0x90, 67, 100}},
                                           {950, {0x90, 69, 100}},  {1300, {0x90, 69, 0}}};
        const std::vector<float> silence(2048, 0.0f);
        const Rendered out = renderThrough(opened.host, silence, silence, c.runs, {}, notes);
        const auto latency = static_cast<std::size_t>(out.latencyAfterRuns.back());
        // The note each frame holds, and since when.
        for (std::size_t i = 0; i + latency < silence.size(); ++i) {
            int held = 0;
            std::uint64_t since = 0;
            for (const MidiAt& note : notes)
                if (note.frame <= i) {
                    const bool on = note.bytes[0] == 0x90 && note.bytes[2] > 0;
                    if (on) {
                        held = note.bytes[1];
                        since = note.frame;
                    } else if (note.bytes[1] == held) {
                        held = 0;
                    }
                }
            const float left = out.left[i + latency], right = out.right[i + latency];
            ASSERT_FLOAT_EQ(left, static_cast<float>(held) / 128.0f) << "frame " << i << ", nominal " << offer.nominalLength;
            ASSERT_FLOAT_EQ(right, held == 0 ? 0.0f : static_cast<float>(i - since + 1)) << "frame " << i;
        }
    }
}

// An instrument's MIDI needs the host's map of URIs: without it there is no
// instance; with it, the same host makes one.
TEST(WrapInstrument, AHostWithoutAMapOfUrisCannotMakeOne)
{
    TempDir dir;
    const Wrapped wrapped = wrapInto(dir, {testVst3("TarvoDpfSynth")});
    EnvironmentSetting folder("LV2_PATH", lv2Folder(dir).c_str());
    HostOffer offer;
    offer.map = false;
    std::string error;
    {
        Lv2TestHost host;
        EXPECT_FALSE(openHost(host, wrapped.uri, offer, error));
        EXPECT_NE(error.find("did not instantiate"), std::string::npos) << error;
    }
    Lv2TestHost host;
    EXPECT_TRUE(openHost(host, wrapped.uri, HostOffer{}, error)) << error;
}

// A chain whose later plug-in takes MIDI (here an instrument after an
// effect) is an effect with a MIDI input: its notes reach that plug-in.
TEST(WrapInstrument, AnEffectChainWithAPluginTakingMidiHasAMidiInput)
{
    Opened opened;
    const std::string job = opened.dir.write("gain_then_synth.json",
                                             "{\"fx_chain\": [{\"type\": \"vst3\", \"path\": \"" + testVst3("TarvoDpfGain") +
                                                 "\"}, {\"type\": \"vst3\", \"path\": \"" + testVst3("TarvoDpfSynth") + "\"}]}");
    openWrapped(opened, {job}, fixedLength(256));
    if (HasFatalFailure())
        return;
    EXPECT_EQ(opened.host.ports.count("in_l"), 1u);
    EXPECT_EQ(opened.host.ports.count("midi_in"), 1u);
    setControl(opened.host, "freewheel", 1.0f);
    const Stereo in = noise(1024);
    const Rendered out = renderThrough(opened.host, in.left, in.right, {256}, {}, {{300, {0x90, 64, 100}}});
    EXPECT_EQ(out.left[299], 0.0f) << "the synth hears no audio of the gain's, and no note yet";
    EXPECT_FLOAT_EQ(out.left[300], 64.0f / 128.0f);
    EXPECT_FLOAT_EQ(out.right[310], 11.0f);
}

// ---- faults --------------------------------------------------------------------------------------------

// A crash in the middle: every run returns, with every frame; the blocks
// the crash took are the dry input, and within a second the plug-in is
// back, with the value its control was given.
TEST(WrapFaults, AfterACrashThePluginComesBackWithItsControls)
{
    Opened opened;
    openWrapped(opened, {testVst3("TarvoTestGain")}, offline());
    if (HasFatalFailure())
        return;
    setControl(opened.host, "gain", 2.0f);
    Stereo in = noise(48000 * 3);
    in.left[48000] = 12345.0f;  // the test gain's crash marker
    const Rendered out = renderThrough(opened.host, in.left, in.right, {1024});
    const std::size_t back = 48000 + 256 + 48000;  // a second after the crash, behind the latency
    EXPECT_TRUE(std::equal(out.left.begin() + back, out.left.end(), delayedTimes(in.left, 256, 2.0f).begin() + back));
    bool dry = false;
    for (std::size_t i = 48000; i < back && !dry; ++i)
        dry = out.left[i] == in.left[i - 256] && in.left[i - 256] != 0.0f;
    EXPECT_TRUE(dry) << "the blocks the crash took come dry";
}

// A hang: each run of a real-time host still returns, the dry input
// playing from the hang on, and cleanup ends the bridge in bounded time,
// leaving no process behind.
TEST(WrapFaults, AHangNeverHoldsTheHostAndCleanupEndsTheBridge)
{
    Opened opened;
    openWrapped(opened, {jobOfOne(opened.dir, "gain.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 2")},
                fixedLength(256));
    if (HasFatalFailure())
        return;
    Stereo in = noise(256 * 200);
    in.left[256 * 5] = 23456.0f;  // the hang marker
    // Free-wheeling up to the hang (each block surely the chain's on a busy
    // machine), in real time from it on.
    setControl(opened.host, "freewheel", 1.0f);
    const Rendered out = renderThrough(opened.host, in.left, in.right, {256}, {{256 * 5, "freewheel", 0.0f}});
    auto blockIs = [&](std::size_t block, float gain) {
        for (std::size_t i = block * 256; i < block * 256 + 256; ++i)
            if (out.right[i] != in.right[i] * gain)
                return false;
        return true;
    };
    EXPECT_TRUE(blockIs(4, 2.0f)) << "wet before the hang";
    EXPECT_TRUE(blockIs(7, 1.0f) && blockIs(8, 1.0f)) << "the dry input after it";
    // The bridges of this process, by the names of their blocks.
    const std::string ours = "tarvo_wrap_" + std::to_string(currentProcessId()) + "_";
    EXPECT_FALSE(processesNaming(ours).empty()) << "a bridge serves";
    const std::int64_t start = steadyNanos();
    closeHost(opened.host);
    EXPECT_LT(steadyNanos() - start, std::int64_t{20} * 1000000000) << "cleanup took too long";
    EXPECT_TRUE(waitFor([&] { return processesNaming(ours).empty(); }, 10000))
        << testing::PrintToString(processesNaming(ours));
}

// ---- threads ------------------------------------------------------------------------------------------------

std::set<int> threadIds()
{
    std::set<int> ids;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
}

// Made on a real-time thread (a host that instantiates on its audio
// thread), the wrapper's own threads run at ordinary priority.
TEST(WrapThreads, ThreadsOfTheWrapperNeverRunAtTheHostsRealTimePriority)
{
    TempDir dir;
    const Wrapped wrapped = wrapInto(dir, {testVst3("TarvoTestGain")});
    EnvironmentSetting folder("LV2_PATH", lv2Folder(dir).c_str());
    const std::set<int> before = threadIds();
    Lv2TestHost host;
    bool opened = false, realTime = false;
    std::string error;
    std::thread audio([&] {
        sched_param priority{};
        priority.sched_priority = 10;
        realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
        if (realTime) {
            opened = openHost(host, wrapped.uri, fixedLength(256), error);
            if (opened)
                activateHost(host);
        }
    });
    audio.join();
    if (!realTime)
        GTEST_SKIP() << "this machine gives no real-time priority to this process";
    ASSERT_TRUE(opened) << error;
    int made = 0;
    for (const int id : threadIds()) {
        if (before.count(id) != 0)
            continue;
        ++made;
        EXPECT_EQ(sched_getscheduler(id), SCHED_OTHER) << "thread " << id;
    }
    EXPECT_GT(made, 0) << "the wrapper runs threads of its own (its supervisor)";
}

}  // namespace
}  // namespace tarvo
