// The engine's processing allocates nothing, with real plug-ins in the
// chain (VST3 and, on Linux, LV2), automated or moved inside every block.
#include "engine/tarvo_engine.h"

#include "allocation_counter.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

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

}  // namespace
}  // namespace tarvo
