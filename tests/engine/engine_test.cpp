// The effect engine with real VST3 plug-ins: Debian's zam-plugins bundles and
// the two test plug-ins built with this project (JUCE client and DPF). Chains
// built and processed, latencies, formats. (Allocations:
// engine_allocation_test.cpp; automation and changes inside a block:
// engine_automation_test.cpp.)
#include "engine/tarvo_engine.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// Splits on newlines, so the newline that ends the last line adds no empty entry. Empty text gives
// an empty vector, which is what the cases with no expected lines compare against.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// One chain and all that is expected of it. `lines` must match in full and in order, so an extra
// message fails the case too. `latencies` holds an entry for each slot, including bypassed,
// skipped and failed ones, which count as 0. `gain` is the product over the slots that really run.
struct ChainCase {
    const char* name;
    // Expansion has to wait: the placeholders are filled in SetUpTestSuite, while these cases are
    // built when the suite is instantiated.
    std::string chain;                  // placeholders expanded at run time
    std::vector<std::string> lines;     // exact stderr lines of the prepare
    std::vector<std::int32_t> latencies;
    std::int32_t total;
    float gain;                         // output = gain × input delayed by `delay`
    int delay;
};

class EngineChains : public EngineWithPlugins, public testing::WithParamInterface<ChainCase> {};

// Checks three things from one prepare: the messages, the reported latencies and the sound. The
// sound check ties the other two to reality, since a latency that is reported but not heard, or
// heard but not reported, shifts the output against `delay`.
TEST_P(EngineChains, BuildsTheChainAndProcessesThroughIt)
{
    const ChainCase& c = GetParam();
    TarvoEngine engine = createEngine();
    setChain(engine, expand(c.chain));

    // The capture surrounds prepare because that is where the plug-ins load and the slot messages
    // are written; setChain comes before it so that this build sees the chain.
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    const std::vector<std::string> lines = linesOf(testing::internal::GetCapturedStderr());

    std::vector<std::string> expectedLines;
    // Expected lines go through the same expansion as the chain, so a message that quotes a
    // plug-in's path can be written with a placeholder.
    for (const std::string& line : c.lines)
        expectedLines.push_back(expand(line));
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(slotLatencies(engine), c.latencies);
    EXPECT_EQ(totalLatency(engine), c.total);

    std::vector<float> input, output;
    // Three calls of 1024 frames, each four blocks of 256, so a delay has to carry over from block
    // to block and from call to call.
    runNoise(engine, 1024, 3, input, output);
    const std::size_t total = input.size() / 2;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        for (std::size_t i = 0; i < total; ++i) {
            // Both channels lie in one vector, the right one starting at `total` (3072). With a
            // delay of 64, right frame 100 is compared with input[3072 + 36], and frames 0 to 63
            // must be silent. The comparison with `delay` comes first because the unsigned
            // subtraction would wrap below it.
            const float source = i >= static_cast<std::size_t>(c.delay) ? input[channel * total + i - static_cast<std::size_t>(c.delay)] : 0.0f;
            const float expected = c.gain * source;
            ASSERT_NEAR(output[channel * total + i], expected, 1e-6f) << "channel " << channel << " frame " << i;
        }
    }
    destroyEngine(engine);
}

// The DPF gain halves by default, so 0.5 means it ran untouched. Presets hold normalised values
// (Gain 0.5 plays as 2, 0.75 as 3), while "parameters" takes the plain gain, where 0.5 halves. The
// bypass case gives 3 × 0.5 = 1.5; had the bypassed slot run, its preset would have silenced
// everything. In the unknown-name case both gains still apply: 0.5 × 0.5 = 0.25. A parameter set
// over the delayed preset replaces its gain of 3 but leaves its 64 samples of latency.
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
    // Captured only to keep the messages out of the test's output; the text is dropped.
    testing::internal::CaptureStderr();
    prepare(engine, 48000, 256);
    testing::internal::GetCapturedStderr();

    const std::vector<std::int32_t> latencies = slotLatencies(engine);
    ASSERT_EQ(latencies.size(), 3u);
    EXPECT_EQ(latencies[0], 480);  // ZaMaximX2's look-ahead
    EXPECT_EQ(latencies[2], 64);
    // The compressor's own latency has no fixed expectation; it only has to be part of the sum.
    EXPECT_EQ(totalLatency(engine), latencies[0] + latencies[1] + latencies[2]);

    // A real third-party chain changes the audio (the maximiser at least delays it).
    std::vector<float> input, output;
    // 2048 frames outlast the 480 + 64 samples of known delay, so processed sound and not just
    // leading silence is compared.
    runNoise(engine, 1024, 2, input, output);
    EXPECT_NE(input, output);
    destroyEngine(engine);
}

// The working directory belongs to the whole process, so it is changed only around building the
// engine and put back before the first check. Other tests would otherwise run from the plug-in
// folder.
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

    // The single line proves two things: slot 0 loaded from a bare file name, and a failed path is
    // reported as the job wrote it, not made absolute.
    EXPECT_EQ(lines, "[TarvoEngine] slot 1 no VST3 desc: ./Missing.vst3\n");
    float left[128], right[128];
    std::fill(std::begin(left), std::end(left), 0.25f);
    std::fill(std::begin(right), std::end(right), -1.0f);
    process(engine, left, right, 128);
    // No slot adds latency, so the samples line up: 0.25 × 0.5 = 0.125 at the last frame, -1 × 0.5
    // = -0.5 at the first.
    EXPECT_FLOAT_EQ(left[127], 0.125f);
    EXPECT_FLOAT_EQ(right[0], -0.5f);
    destroyEngine(engine);
}

// The "preset applied" line serves as the sign of a build: it appears each time the plug-in is
// loaded and stays away when prepare keeps what it has. Rate and block size are changed one at a
// time, so each is shown to be enough by itself.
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
    // Still the old chain's gain of 2; the empty chain would have given 1.
    EXPECT_FLOAT_EQ(left[0], 2.0f);
    destroyEngine(engine);
}

// Walks the engine through its states: new, prepared, released, and released twice. A release
// keeps the slot count and zeroes the latencies, and a second one changes nothing.
TEST_F(EngineWithPlugins, ReleaseLeavesOneZeroLatencyPerSlotAndPassesThrough)
{
    TarvoEngine engine = createEngine();
    EXPECT_EQ(totalLatency(engine), 0);
    EXPECT_TRUE(slotLatencies(engine).empty());

    // Three list entries but two slots: the 5 is no object and gets none, while the empty object
    // keeps a slot that loads nothing.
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
    // Compared exactly, since a pass-through must leave the samples untouched.
    EXPECT_EQ(left[2], 0.3f);
    EXPECT_EQ(right[0], -0.1f);
    destroyEngine(engine);
}

// Covers a rate of zero, a block size of zero and a negative one, each on a fresh engine so that
// no case leans on the one before.
TEST_F(EngineWithPlugins, FormatsJuceCannotTakeLeaveTheEngineUnprepared)
{
    for (const auto& [rate, block] : {std::pair<std::uint32_t, std::int32_t>{0, 256}, {48000, 0}, {48000, -4}}) {
        TarvoEngine engine = createEngine();
        setChain(engine, expand(R"([{"type": "vst3", "path": "@GAIN@", "preset_b64": "@GAIN2@"}])"));
        prepare(engine, 48000, 256);  // a good format first: the bad one must undo it
        testing::internal::CaptureStderr();
        prepare(engine, rate, block);
        // Silence here means no plug-in was loaded for the bad format, as a load would have
        // reported its preset.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(slotLatencies(engine), (std::vector<std::int32_t>{0}));
        EXPECT_EQ(totalLatency(engine), 0);
        float left[2] = {0.5f, 0.25f}, right[2] = {0.5f, 0.25f};
        process(engine, left, right, 2);
        // If the earlier graph were still in place, its gain of 2 would turn 0.5 into 1.0.
        EXPECT_EQ(left[0], 0.5f) << rate << " " << block;
        destroyEngine(engine);
    }
}

}  // namespace
}  // namespace tarvo
