// Automation and parameter changes in the engine with real plug-ins: the
// envelope block by block, in the job's time behind latency, across a
// format change, and a block cut at changes sounding as it does whole.
#include "engine/tarvo_engine.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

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
