// The effect engine with real VST3 plug-ins: Debian's zam-plugins bundles and
// the two test plug-ins built with this project (JUCE client and DPF).
#include "engine/tarvo_engine.h"

#include "allocation_counter.h"
#include "juce_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Presets are made once for the whole suite: each one loads a plug-in.
class EngineWithPlugins : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        placeholders = {
            {"@GAIN@", testGainBundle()},
            {"@DPF@", dpfGainBundle()},
            {"@MAXIM@", zamBundle("ZaMaximX2")},
            {"@COMP@", zamBundle("ZamCompX2")},
#ifdef TARVO_TEST_LV2_DIR
            {"@DPF_LV2@", std::string(TARVO_TEST_LV2_DIR) + "/TarvoDpfGain.lv2"},
#endif
            // gain 3 with a 64-sample delay; gain 0 (silence)
            {"@GAIN3_LAT64@", makePresetBase64(testGainBundle(), {{"Gain", 0.75f}, {"Latency", 64.0f / 4096.0f}})},
            {"@GAIN0@", makePresetBase64(testGainBundle(), {{"Gain", 0.0f}})},
            {"@GAIN2@", makePresetBase64(testGainBundle(), {{"Gain", 0.5f}})},
        };
    }

    // Checked per test, not in SetUpTestSuite: a failure there would only
    // mark the tests skipped.
    void SetUp() override
    {
        for (const auto& [key, value] : placeholders)
            ASSERT_FALSE(value.empty()) << key;
    }

    static std::string expand(std::string text)
    {
        for (const auto& [key, value] : placeholders) {
            for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        }
        return text;
    }

    // Runs `chunks` calls of `frames` frames of noise through the engine and
    // returns input and output, left channel then right, concatenated.
    static void runNoise(TarvoEngine& engine, std::uint32_t frames, int chunks,
                         std::vector<float>& input, std::vector<float>& output)
    {
        std::mt19937 random(1234);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        const std::size_t total = static_cast<std::size_t>(frames) * static_cast<std::size_t>(chunks);
        input.assign(2 * total, 0.0f);
        for (float& sample : input)
            sample = noise(random);
        output = input;
        for (int chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t at = static_cast<std::size_t>(chunk) * frames;
            process(engine, output.data() + at, output.data() + total + at, frames);
        }
    }

    static std::map<std::string, std::string> placeholders;
};

std::map<std::string, std::string> EngineWithPlugins::placeholders;

struct ChainCase {
    const char* name;
    std::string chain;                  // placeholders expanded at run time
    std::vector<std::string> lines;     // exact stderr lines of the prepare
    std::vector<std::int32_t> latencies;
    std::int32_t total;
    float gain;                         // output = gain × input delayed by `delay`
    int delay;
};

class EngineChains : public EngineWithPlugins, public testing::WithParamInterface<ChainCase> {};

TEST_P(EngineChains, BuildsTheChainAndProcessesThroughIt)
{
    const ChainCase& c = GetParam();
    TarvoEngine engine = createEngine();
    setChain(engine, expand(c.chain));

    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    const std::vector<std::string> lines = linesOf(testing::internal::GetCapturedStderr());

    std::vector<std::string> expectedLines;
    for (const std::string& line : c.lines)
        expectedLines.push_back(expand(line));
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(slotLatencies(engine), c.latencies);
    EXPECT_EQ(totalLatency(engine), c.total);

    std::vector<float> input, output;
    runNoise(engine, 1024, 3, input, output);
    const std::size_t total = input.size() / 2;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        for (std::size_t i = 0; i < total; ++i) {
            const float source = i >= static_cast<std::size_t>(c.delay) ? input[channel * total + i - static_cast<std::size_t>(c.delay)] : 0.0f;
            const float expected = c.gain * source;
            ASSERT_NEAR(output[channel * total + i], expected, 1e-6f) << "channel " << channel << " frame " << i;
        }
    }
    destroyEngine(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineChains, testing::Values(
    ChainCase{"empty_list_passes_through", "[]", {}, {}, 0, 1.0f, 0},
    ChainCase{"unparsable_chain_passes_through", "", {}, {}, 0, 1.0f, 0},
    ChainCase{"gain_preset_applied",
        R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN2@"}])",
        {"[TarvoEngine] slot 0 preset applied"}, {0}, 0, 2.0f, 0},
    ChainCase{"preset_of_another_class_fails_but_plugin_stays",
        R"([{"type": "vst3", "path": "@DPF@", "preset_b64": "@GAIN0@"}])",
        {"[TarvoEngine] slot 0 preset FAILED"}, {0}, 0, 0.5f, 0},
    ChainCase{"undecodable_base64_keeps_default_state_silently",
        R"([{"type": "vst3", "path": "@DPF@", "preset_b64": "not-base64_%"}])",
        {}, {0}, 0, 0.5f, 0},
    ChainCase{"base64_of_nothing_is_no_preset",
        R"([{"type": "vst3", "path": "@DPF@", "preset_b64": "=\n="}])",
        {}, {0}, 0, 0.5f, 0},
    ChainCase{"bypassed_slot_between_two_loaded_ones",
        R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN3_LAT64@"},
            {"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN0@", "bypass": true},
            {"type": "vst", "path": "@DPF@"}])",
        {"[TarvoEngine] slot 0 preset applied"}, {64, 0, 0}, 64, 1.5f, 64},
    ChainCase{"missing_file_costs_only_its_slot",
        R"([{"type": "vst3", "path": "/nonexistent/Nope.vst3"}, {"type": "vst3", "path": "@DPF@"}])",
        {"[TarvoEngine] slot 0 no VST3 desc: /nonexistent/Nope.vst3"}, {0, 0}, 0, 0.5f, 0},
    ChainCase{"other_kinds_and_empty_paths_skipped_silently",
        R"([{"type": "VST3", "path": "@DPF@"}, {"path": "@DPF@"}, {"type": "au", "path": "@DPF@"},
            {"type": "vst3", "path": ""}, {"type": "vst3", "path": "@DPF@"}])",
        {}, {0, 0, 0, 0, 0}, 0, 0.5f, 0},
    ChainCase{"gain_set_by_name_halves_exactly",
        R"([{"type": "vst3", "path": "@GAIN@", "parameters": {"Gain": 0.5}}])", {}, {0}, 0, 0.5f, 0},
    ChainCase{"parameter_set_after_the_preset",
        R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN3_LAT64@", "parameters": {"Gain": 0.5}}])",
        {"[TarvoEngine] slot 0 preset applied"}, {64}, 64, 0.5f, 64},
    ChainCase{"text_value_read_by_the_plugin_from_the_first_sample",
        R"([{"type": "vst3", "path": "@DPF@", "parameters": {"Gain": "0.25"}}])", {}, {0}, 0, 0.25f, 0},
    ChainCase{"unknown_name_costs_only_that_parameter",
        R"([{"type": "vst3", "path": "@GAIN@", "parameters": {"Nope": 1, "Gain": 0.5}},
            {"type": "vst3", "path": "@DPF@", "parameters": {"Gain": 0.5}}])",
        {"[TarvoEngine] slot 0 parameter \"Nope\": no such parameter"}, {0, 0}, 0, 0.25f, 0},
    ChainCase{"unusable_value_and_automation_one_line_each",
        R"([{"type": "vst3", "path": "@DPF@", "parameters": {"Gain": null}, "automation": {"Gain": [[1, 0], [0, 1]]}}])",
        {"[TarvoEngine] slot 0 parameter \"Gain\": the value must be a number, a text, true or false",
         "[TarvoEngine] slot 0 automation \"Gain\": breakpoints must be [seconds, number] pairs in time order"},
        {0}, 0, 0.5f, 0},
    ChainCase{"every_slot_failing_passes_through",
        R"([{"type": "vst3", "path": "/nonexistent/A.vst3"}, {"type": "vst3", "path": "/usr/lib/vst3"}])",
        {"[TarvoEngine] slot 0 no VST3 desc: /nonexistent/A.vst3",
         "[TarvoEngine] slot 1 no VST3 desc: /usr/lib/vst3"}, {0, 0}, 0, 1.0f, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineWithPlugins, TotalLatencyIsWhatThePluginsReport)
{
#ifdef _WIN32
    GTEST_SKIP() << "Debian's zam-plugins exist as Linux plug-ins only";
#endif
    TarvoEngine engine = createEngine();
    setChain(engine, expand(R"([{"type": "vst3", "path": "@MAXIM@"},
                                {"type": "vst3", "path": "@COMP@"},
                                {"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN3_LAT64@"}])"));
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    testing::internal::GetCapturedStderr();

    const std::vector<std::int32_t> latencies = slotLatencies(engine);
    ASSERT_EQ(latencies.size(), 3u);
    EXPECT_EQ(latencies[0], 480);  // ZaMaximX2's look-ahead
    EXPECT_EQ(latencies[2], 64);
    EXPECT_EQ(totalLatency(engine), latencies[0] + latencies[1] + latencies[2]);

    // A real third-party chain changes the audio (the maximiser at least delays it).
    std::vector<float> input, output;
    runNoise(engine, 1024, 2, input, output);
    EXPECT_NE(input, output);
    destroyEngine(engine);
}

TEST_F(EngineWithPlugins, RelativePathIsTakenAgainstTheWorkingDirectory)
{
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(TARVO_TEST_VST3_DIR);
    TarvoEngine engine = createEngine();
    setChain(engine, R"([{"type": "vst3", "path": "TarvoDpfGain.vst3"}, {"type": "vst3", "path": "./Missing.vst3"}])");
    testing::internal::CaptureStderr();
    prepare(engine, 44100, 128);
    const std::string lines = testing::internal::GetCapturedStderr();
    std::filesystem::current_path(before);

    EXPECT_EQ(lines, "[TarvoEngine] slot 1 no VST3 desc: ./Missing.vst3\n");
    float left[128], right[128];
    std::fill(std::begin(left), std::end(left), 0.25f);
    std::fill(std::begin(right), std::end(right), -1.0f);
    process(engine, left, right, 128);
    EXPECT_FLOAT_EQ(left[127], 0.125f);
    EXPECT_FLOAT_EQ(right[0], -0.5f);
    destroyEngine(engine);
}

TEST_F(EngineWithPlugins, PrepareRebuildsOnlyForAnotherFormat)
{
    TarvoEngine engine = createEngine();
    setChain(engine, expand(R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN2@"}])"));
    const std::string applied = "[TarvoEngine] slot 0 preset applied\n";

    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), applied);

    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    prepare(engine, 44100, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), applied);

    testing::internal::CaptureStderr();
    prepare(engine, 44100, 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), applied);

    // A new chain waits for the next build; the same format does not build.
    setChain(engine, "[]");
    testing::internal::CaptureStderr();
    prepare(engine, 44100, 64);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    float left[4] = {1, 1, 1, 1}, right[4] = {1, 1, 1, 1};
    process(engine, left, right, 4);
    EXPECT_FLOAT_EQ(left[0], 2.0f);
    destroyEngine(engine);
}

TEST_F(EngineWithPlugins, ReleaseLeavesOneZeroLatencyPerSlotAndPassesThrough)
{
    TarvoEngine engine = createEngine();
    EXPECT_EQ(totalLatency(engine), 0);
    EXPECT_TRUE(slotLatencies(engine).empty());

    setChain(engine, expand(R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN3_LAT64@"}, 5, {}])"));
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slotLatencies(engine), (std::vector<std::int32_t>{64, 0}));

    release(engine);
    EXPECT_EQ(slotLatencies(engine), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(totalLatency(engine), 0);
    release(engine);
    EXPECT_EQ(slotLatencies(engine), (std::vector<std::int32_t>{0, 0}));

    float left[3] = {0.1f, 0.2f, 0.3f}, right[3] = {-0.1f, -0.2f, -0.3f};
    process(engine, left, right, 3);
    EXPECT_EQ(left[2], 0.3f);
    EXPECT_EQ(right[0], -0.1f);
    destroyEngine(engine);
}

TEST_F(EngineWithPlugins, FormatsJuceCannotTakeLeaveTheEngineUnprepared)
{
    for (const auto& [rate, block] : {std::pair<std::uint32_t, std::int32_t>{0, 256}, {48000, 0}, {48000, -4}}) {
        TarvoEngine engine = createEngine();
        setChain(engine, expand(R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN2@"}])"));
        prepare(engine, 48000, 256);  // a good format first: the bad one must undo it
        testing::internal::CaptureStderr();
        prepare(engine, rate, block);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(slotLatencies(engine), (std::vector<std::int32_t>{0}));
        EXPECT_EQ(totalLatency(engine), 0);
        float left[2] = {0.5f, 0.25f}, right[2] = {0.5f, 0.25f};
        process(engine, left, right, 2);
        EXPECT_EQ(left[0], 0.5f) << rate << " " << block;
        destroyEngine(engine);
    }
}

// The chain holds plug-ins that themselves do not allocate per block, one of
// them automated (JUCE 7.0.5's own VST3 plug-in wrapper does, so the JUCE
// test plug-in is left out: its allocation would be the plug-in's, not the
// host's). The same holds with LV2 plug-ins in the chain (Linux).
struct AllocationChain {
    const char* name;
    const char* chain;
};

class EngineAllocations : public EngineWithPlugins, public testing::WithParamInterface<AllocationChain> {};

TEST_P(EngineAllocations, ProcessingFourBlocksAllocatesNothing)
{
    TarvoEngine engine = createEngine();
    setChain(engine, expand(GetParam().chain));
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "every plug-in loaded";

    // Batches of one to four blocks, in a changing order, as the bridge
    // hands them over: C allocations (JUCE's buffers) count too.
    std::vector<float> left(1024, 0.1f), right(1024, -0.1f);
    process(engine, left.data(), right.data(), 1024);  // first call may warm caches
    for (const std::uint32_t frames : {1024u, 256u, 512u, 1024u, 768u, 256u, 1024u}) {
        startCountingAllocations();
        process(engine, left.data(), right.data(), frames);
        EXPECT_EQ(stopCountingAllocations(), 0u) << frames << " frames";
    }
    destroyEngine(engine);
}

INSTANTIATE_TEST_SUITE_P(Chains, EngineAllocations, testing::Values(
#ifdef _WIN32
    // Debian's zam-plugins exist as Linux plug-ins only.
    AllocationChain{"vst3", R"([{"type": "vst3", "path": "@DPF@"},
                                {"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[0, 0], [1, 1]]}}])"}
#else
    AllocationChain{"vst3", R"([{"type": "vst3", "path": "@MAXIM@"},
                                {"type": "vst3", "path": "@COMP@"},
                                {"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[0, 0], [1, 1]]}}])"},
    AllocationChain{"lv2", R"([{"type": "lv2", "path": "urn:zamaudio:ZaMaximX2"},
                               {"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "parameters": {"Threshold": -20}},
                               {"type": "lv2", "path": "@DPF_LV2@", "automation": {"Gain": [[0, 0], [1, 1]]}}])"},
    AllocationChain{"mixed", R"([{"type": "lv2", "path": "urn:zamaudio:ZaMaximX2"},
                                 {"type": "vst3", "path": "@COMP@"},
                                 {"type": "lv2", "path": "http://plugin.org.uk/swh-plugins/lookaheadLimiterConst"},
                                 {"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[0, 0], [1, 1]]}}])"}
#endif
    ),
    [](const auto& info) { return std::string(info.param.name); });

// Automation reaches the plug-in at every block boundary: block b of
// `frames` carries the lane's value at the block's first frame.
struct AutomationCase {
    const char* name;
    const char* bundle;
    std::string lane;
    std::uint32_t rate;
    std::function<double(double)> gainAt;  // the expected gain at a time in seconds
};

class EngineAutomation : public EngineWithPlugins, public testing::WithParamInterface<AutomationCase> {};

TEST_P(EngineAutomation, GivesTheEnvelopeBlockByBlock)
{
    const AutomationCase& c = GetParam();
    TarvoEngine engine = createEngine();
    setChain(engine, expand(std::string(R"([{"type": "vst3", "path": ")") + c.bundle
                            + R"(", "automation": {"Gain": )" + c.lane + "}}]"));
    testing::internal::CaptureStderr();
    prepare(engine, c.rate, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Batches of several blocks, as the bridge hands them over.
    std::vector<float> input, output;
    runNoise(engine, 1024, 40, input, output);
    const std::size_t total = input.size() / 2;
    for (std::size_t block = 0; block < total / 256; ++block) {
        const double gain = c.gainAt(static_cast<double>(block * 256) / c.rate);
        for (std::size_t i = block * 256; i < (block + 1) * 256; ++i)
            ASSERT_NEAR(output[i], gain * input[i], 2e-6) << "block " << block << " frame " << i;
    }
    destroyEngine(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineAutomation, testing::Values(
    // DPF's gain is continuous: a plain ramp, held at its last value.
    AutomationCase{"ramp_then_hold", "@DPF@", "[[0, 0], [1, 1]]", 48000,
        [](double t) { return std::min(t, 1.0); }},
    // The JUCE gain moves in steps of 0.01: at 25.6 kHz a block is 10 ms,
    // so every block falls on a step. Held before the first breakpoint, a
    // ramp down, a jump where two breakpoints share a time, held after.
    AutomationCase{"hold_ramp_jump_hold", "@GAIN@", "[[0.2, 1], [0.7, 0.5], [0.7, 2], [1.0, 2]]", 25600,
        [](double t) { return t <= 0.2 ? 1.0 : t < 0.7 ? 1.0 - (t - 0.2) : 2.0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Automation is in the job's time: behind slots with latency, a change
// lands at its time in the latency-compensated output (within a block), not
// that latency early; a slot's own latency, or a later one's, moves nothing.
struct AutomationDelayCase {
    const char* name;
    std::string chain;  // one DPF gain whose automation drops from 1 to 0 at 1.0 s
    std::int32_t blockSize;
    bool zam = false;
};

class AutomationBehindLatency : public EngineWithPlugins, public testing::WithParamInterface<AutomationDelayCase> {};

TEST_P(AutomationBehindLatency, LandsAtTheJobsTimeInTheCompensatedOutput)
{
    const AutomationDelayCase& c = GetParam();
#ifdef _WIN32
    if (c.zam)
        GTEST_SKIP() << "Debian's zam-plugins exist as Linux plug-ins only";
#endif
    TarvoEngine engine = createEngine();
    setChain(engine, expand(c.chain));
    testing::internal::CaptureStderr();
    prepare(engine, 48000, c.blockSize);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("FAILED"), std::string::npos);
    ASSERT_GT(totalLatency(engine), c.blockSize) << "a latency a block cannot hide";

    std::vector<float> input, output;
    runNoise(engine, 1024, 72, input, output);  // 1.5 s
    const std::size_t total = input.size() / 2;
    std::size_t silentFrom = total;
    while (silentFrom > 0 && output[silentFrom - 1] == 0.0f && output[total + silentFrom - 1] == 0.0f)
        --silentFrom;
    // At the block boundary at or after 1.0 s (a value at a jump's own time
    // is the one before it).
    const std::int64_t compensated = static_cast<std::int64_t>(silentFrom) - totalLatency(engine);
    EXPECT_GE(compensated, 48000);
    EXPECT_LE(compensated, 48000 + c.blockSize);
    destroyEngine(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutomationBehindLatency, testing::Values(
    AutomationDelayCase{"behind_the_maximiser",
        R"([{"type": "vst3", "path": "@MAXIM@"},
            {"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[1.0, 1], [1.0, 0]]}}])", 256, true},
    AutomationDelayCase{"behind_a_delayed_gain",
        R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN3_LAT64@"},
            {"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[1.0, 1], [1.0, 0]]}}])", 32},
    AutomationDelayCase{"before_a_delayed_gain",
        R"([{"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[1.0, 1], [1.0, 0]]}},
            {"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN3_LAT64@"}])", 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineWithPlugins, AutomationKeepsItsClockAcrossAFormatChange)
{
    TarvoEngine engine = createEngine();
    setChain(engine, expand(R"([{"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[0, 0], [4, 2]]}}])"));
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    std::vector<float> left(256, 1.0f), right(256, 1.0f);
    for (int block = 0; block < 375; ++block)  // two seconds at 48 kHz
        process(engine, left.data(), right.data(), 256);
    prepare(engine, 24000, 128);  // reloads the plug-in; the clock goes on from 2 s
    testing::internal::GetCapturedStderr();
    for (const double seconds : {2.0, 2.0 + 128.0 / 24000.0}) {
        std::fill(left.begin(), left.end(), 1.0f);
        process(engine, left.data(), right.data(), 128);
        EXPECT_NEAR(left[0], seconds / 2.0, 1e-6) << seconds;
    }
    destroyEngine(engine);
}

// A change in every block, inside the block, cuts it into pieces that run
// through the plug-ins one by one: still no allocation.
TEST_F(EngineWithPlugins, ChangesInsideEveryBlockAllocateNothing)
{
    TarvoEngine engine = createEngine();
#ifdef _WIN32
    setChain(engine, expand(R"([{"type": "vst3", "path": "@DPF@"}, {"type": "vst3", "path": "@DPF@"}])"));
    const std::size_t changed = 1;
#else
    setChain(engine, expand(R"([{"type": "vst3", "path": "@MAXIM@"},
                                {"type": "vst3", "path": "@COMP@"},
                                {"type": "vst3", "path": "@DPF@", "automation": {"Gain": [[0, 0], [1, 1]]}}])"));
    const std::size_t changed = 2;
#endif
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    testing::internal::GetCapturedStderr();

    std::vector<float> left(1024, 0.1f), right(1024, -0.1f);
    process(engine, left.data(), right.data(), 1024);
    float value = 0.1f;
    for (const std::uint32_t frames : {1024u, 256u, 512u, 1024u, 768u, 256u, 1024u}) {
        startCountingAllocations();
        for (std::uint32_t at = 0; at < frames; at += 256) {
            value = value > 0.8f ? 0.1f : value + 0.05f;
            EXPECT_EQ(queueParameterChange(engine, ParameterChange{changed, 0, value, at + 100}), ChangeQueued::queued);
            EXPECT_EQ(queueParameterChange(engine, ParameterChange{0, 0, 0.5f, at + 7}), ChangeQueued::queued);
        }
        process(engine, left.data(), right.data(), frames);
        EXPECT_EQ(stopCountingAllocations(), 0u) << frames << " frames";
    }
    destroyEngine(engine);
}

// A block run in pieces gives what the graph gives: the same chain, fed the
// same noise, once whole and once cut at changes that set what each
// parameter already holds.
TEST_F(EngineWithPlugins, ABlockInPiecesSoundsAsTheGraphPlaysIt)
{
#ifdef _WIN32
    const std::string chain = expand(R"([{"type": "vst3", "path": "@DPF@", "parameters": {"Gain": 0.7}}])");
#else
    const std::string chain = expand(R"([{"type": "vst3", "path": "@MAXIM@"}, {"type": "vst3", "path": "@COMP@"},
                                         {"type": "vst3", "path": "@DPF@", "parameters": {"Gain": 0.7}}])");
#endif
    std::vector<std::vector<float>> outputs;
    for (const bool cut : {false, true}) {
        TarvoEngine engine = createEngine();
        setChain(engine, chain);
        testing::internal::CaptureStderr();
        prepare(engine, 44100, 128);
        testing::internal::GetCapturedStderr();
        std::vector<float> left(512), right(512), all;
        std::uint32_t seed = 7;
        for (int batch = 0; batch < 40; ++batch) {
            for (std::size_t i = 0; i < left.size(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                left[i] = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
                right[i] = -left[i] * 0.5f;
            }
            if (cut) {
                const std::size_t last = slotLatencies(engine).size() - 1;
                const float holds = parameterNow(engine, last, 0)->value;
                for (const std::uint32_t frame : {1u, 63u, 200u, 511u})
                    ASSERT_EQ(queueParameterChange(engine, ParameterChange{last, 0, holds, frame}), ChangeQueued::queued);
            }
            process(engine, left.data(), right.data(), 512);
            all.insert(all.end(), left.begin(), left.end());
            all.insert(all.end(), right.begin(), right.end());
        }
        destroyEngine(engine);
        outputs.push_back(all);
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    for (std::size_t i = 0; i < outputs[0].size(); ++i)
        ASSERT_EQ(outputs[0][i], outputs[1][i]) << "sample " << i;
}

}  // namespace
}  // namespace tarvo
