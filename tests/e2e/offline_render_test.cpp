// The client library's offline render against the real bridge: every slot's
// latency compensated however long the chain, a plug-in stuck in its audio
// callback found by the missing output, and nothing left behind when the
// caller's own code throws half way.
#include "bridge_support.h"
#include "chain_play.h"
#include "stereo_noise.h"
#include "juce_support.h"

#include "client/offline_render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarvo {
namespace {

using namespace testing_support;

// The renders' format (the options' own rate, blocks of 128), but where a
// test sets its own.
constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t blockSize = 128;

// No block with this prefix left, and (Linux) no process that names it.
void expectNothingLeft(const std::string& prefix)
{
    EXPECT_EQ(blocksNamed(prefix), 0u) << "blocks left named " << prefix;
    EXPECT_EQ(processesNaming(prefix), std::vector<std::string>{}) << "processes still run naming " << prefix;
}

// Slot s of the chain delays by 16·(s+1) samples (the JUCE test plug-in's
// real delay), so a chain's latency is known in advance and any slot
// counted wrongly shifts the output.
class LongChains : public testing::TestWithParam<int> {
protected:
    TempDir dir;
};

TEST_P(LongChains, AreAlignedToTheSampleWhateverTheirLength)
{
    const int slots = GetParam();
    std::string chain;
    std::int64_t expected = 0;
    for (int s = 0; s < slots; ++s) {
        const int delay = 16 * (s + 1);
        expected += delay;
        const std::string preset = makePresetBase64(testGainBundle(), {{"Latency", static_cast<float>(delay) / 4096.0f}});
        ASSERT_FALSE(preset.empty());
        chain += std::string(s == 0 ? "" : ", ") + R"({"type": "vst3", "path": ")" + testGainBundle() +
                 R"(", "preset_b64": ")" + preset + R"("})";
    }
    const std::string job = dir.write("chain.json", R"({"fx_chain": [)" + chain + "]}");
    const Noise input(20000, 7);
    std::vector<float> left, right;
    const client::OfflineOptions options =
        offlineOptionsFor(job, rate, blockSize, client::uniqueBlockName("tarvo_chain"));
    const client::OfflineRender rendered =
        client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    ASSERT_EQ(rendered.end, client::RenderEnd::done) << rendered.error;
    EXPECT_EQ(rendered.latency, expected);
    ASSERT_EQ(rendered.latencies.slots.size(), static_cast<std::size_t>(slots));
    EXPECT_EQ(rendered.latencies.complete, slots <= 8);
    for (int s = 0; s < slots; ++s) {
        if (s < slots - 8)
            EXPECT_FALSE(rendered.latencies.slots[static_cast<std::size_t>(s)].has_value()) << "slot " << s;
        else
            EXPECT_EQ(rendered.latencies.slots[static_cast<std::size_t>(s)], 16 * (s + 1)) << "slot " << s;
    }
    ASSERT_EQ(left.size(), input.left.size());
    EXPECT_EQ(left, input.left);
    EXPECT_EQ(right, input.right);
}

INSTANTIATE_TEST_SUITE_P(Slots, LongChains, testing::Values(1, 8, 9, 12),
                         [](const auto& info) { return std::to_string(info.param) + "_slots"; });

// Parameters by name and automation, through the real bridge: the JUCE test
// gain's "Gain" moves in steps of 0.01, and at 25.6 kHz with 256-frame blocks
// each block is 10 ms, so a ramp of 1 per second lands on a step at every
// block boundary and the expected output is exact to the float.
TEST(OfflineRenderSettings, ParametersByNameAndAutomationReachThePlugin)
{
    TempDir dir;
    const std::string gain = R"({"type": "vst3", "path": ")" + testGainBundle() + R"(", )";
    const Noise input(25600, 7);
    client::OfflineOptions options;
    std::vector<float> left, right;

    const std::string half = dir.write("half.json", R"({"fx_chain": [)" + gain + R"("parameters": {"Gain": 0.5}}]})");
    options = offlineOptionsFor(half, rate, blockSize, client::uniqueBlockName("tarvo_param"));
    client::OfflineRender rendered = client::renderOffline(options, input.left.data(), input.right.data(),
                                                           input.left.size(), left, right);
    ASSERT_EQ(rendered.end, client::RenderEnd::done) << rendered.error;
    ASSERT_EQ(left.size(), input.left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(left[i], 0.5f * input.left[i]) << i;
        ASSERT_EQ(right[i], 0.5f * input.right[i]) << i;
    }

    options = offlineOptionsFor(dir.write("ramp.json", R"({"fx_chain": [)" + gain +
                                                           R"("automation": {"Gain": [[0, 0], [0.5, 0.5]]}}]})"),
                                rate, blockSize, client::uniqueBlockName("tarvo_ramp"));
    options.sampleRate = 25600;
    options.blockSize = 256;
    rendered = client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    ASSERT_EQ(rendered.end, client::RenderEnd::done) << rendered.error;
    ASSERT_EQ(left.size(), input.left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::size_t block = i / 256;
        const float blockGain = static_cast<float>(std::min<std::size_t>(block, 50)) / 100.0f;
        ASSERT_NEAR(left[i], blockGain * input.left[i], 1e-6f) << "block " << block;
    }
}

// An unknown name costs that parameter alone, with one line. The render says
// so and stops (the output would not be what the job asks) unless told to go
// on; then the rest of the slot, and the chain, still apply.
TEST(OfflineRenderSettings, AnUnknownNameIsOneLineAndTheRestOfTheChainRuns)
{
    TempDir dir;
    const std::string job = dir.write("unknown.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle()
        + R"(", "parameters": {"Loudness": 3, "Gain": 0.5}}, {"type": "vst3", "path": ")" + dpfGainBundle()
        + R"(", "parameters": {"Gain": 0.5}}]})");
    const Noise input(4096, 7);
    std::vector<float> left, right;
    client::OfflineOptions options = offlineOptionsFor(job, rate, blockSize, client::uniqueBlockName("tarvo_unknown"));
    client::OfflineRender rendered = client::renderOffline(options, input.left.data(), input.right.data(),
                                                           input.left.size(), left, right);
    EXPECT_EQ(rendered.end, client::RenderEnd::chainFailed);
    EXPECT_EQ(rendered.chainProblems,
              std::vector<std::string>{"[TarvoEngine] slot 0 parameter \"Loudness\": no such parameter"});

    options.allowMissing = true;
    rendered = client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    ASSERT_EQ(rendered.end, client::RenderEnd::done) << rendered.error;
    ASSERT_EQ(left.size(), input.left.size());
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_EQ(left[i], 0.25f * input.left[i]) << i;
}

// A VST3 plug-in that reads any text as a number and clamps it (every
// DPF-made one does) is not trusted with a value beyond its range or a text
// that is no number: the value is refused with one line, as for an LV2 port.
// A value at the very end of the range is no refusal.
struct Vst3Refusal {
    const char* name;
    const char* value;      // as the job writes it
    const char* refusedAs;  // the line's quoted value; empty: applied
};

class Vst3Refusals : public testing::TestWithParam<Vst3Refusal> {};

TEST_P(Vst3Refusals, AValueTheParameterCannotHoldIsOneLine)
{
    TempDir dir;
    const std::string job = dir.write("refused.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfGainBundle()
        + R"(", "parameters": {"Gain": )" + GetParam().value + "}}]}");
    const Noise input(1024, 7);
    std::vector<float> left, right;
    const client::OfflineOptions options = offlineOptionsFor(job, rate, blockSize, client::uniqueBlockName("tarvo_refused"));
    const client::OfflineRender rendered =
        client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    if (std::string(GetParam().refusedAs).empty()) {
        EXPECT_EQ(rendered.end, client::RenderEnd::done) << rendered.error;
        EXPECT_TRUE(rendered.chainProblems.empty()) << testing::PrintToString(rendered.chainProblems);
    } else {
        EXPECT_EQ(rendered.end, client::RenderEnd::chainFailed);
        EXPECT_EQ(rendered.chainProblems, std::vector<std::string>{"[TarvoEngine] slot 0 parameter \"Gain\": value \""
                                                                   + std::string(GetParam().refusedAs) + "\" refused"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Vst3Refusals, testing::Values(
    Vst3Refusal{"beyond_the_top", "3", "3"},
    Vst3Refusal{"below_the_bottom", "-0.5", "-0.5"},
    Vst3Refusal{"not_a_number", R"("lots")", "lots"},
    Vst3Refusal{"the_top_itself", "2", ""},
    Vst3Refusal{"a_number_in_text", R"("1.5")", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The heartbeat thread beats on while the loop is stuck in a plug-in; the
// missing output is what gives the hang away. The bridge is killed and the
// render ends as hung.
TEST(OfflineRenderFaults, APluginStuckInItsCallbackEndsTheRenderAsHung)
{
    TempDir dir;
    const std::string job = dir.write("gain.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() + R"("}]})");
    Noise input(48000, 7);
    input.left[30000] = 23456.0f;  // the test plug-in's hang marker
    const std::string prefix = client::uniqueBlockName("tarvo_hang");
    client::OfflineOptions options = offlineOptionsFor(job, rate, blockSize, prefix);
    options.hangTimeoutMs = 3000;
    options.heartbeatTimeoutMs = 1000;  // shorter: would end it first if the beat stopped
    std::vector<float> left, right;
    const client::OfflineRender rendered =
        client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    EXPECT_EQ(rendered.end, client::RenderEnd::hung);
    EXPECT_EQ(rendered.error, "the bridge returned no audio for 3 s while blocks were pending (a plug-in is stuck)");
#ifdef _WIN32
    EXPECT_EQ(rendered.exit.exitCode, 1) << "killed (TerminateProcess)";
#else
    EXPECT_TRUE(rendered.exit.crashed && rendered.exit.signal == 9) << "killed";
#endif
    expectNothingLeft(prefix);
}

// The caller's own code throwing half way (here the progress callback) goes
// through the render as an exception, and the session still stops its
// bridge and removes its block.
TEST(OfflineRenderFaults, AnExceptionFromTheCallerLeavesNothingBehind)
{
    TempDir dir;
    const std::string job = dir.write("pass.json", R"({"fx_chain": []})");
    const Noise input(48000 * 5, 7);
    const std::string prefix = client::uniqueBlockName("tarvo_throw");
    client::OfflineOptions options = offlineOptionsFor(job, rate, blockSize, prefix);
    options.onProgress = [](std::uint64_t, std::uint64_t, double) { throw std::runtime_error("the caller's own fault"); };
    std::vector<float> left, right;
    EXPECT_THROW(client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right),
                 std::runtime_error);
    expectNothingLeft(prefix);
}

}  // namespace
}  // namespace tarvo
