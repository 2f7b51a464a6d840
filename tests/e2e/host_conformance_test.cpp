// How the bridge hosts a plug-in, seen from inside one: HostCheck (a plug-in
// on the bare VST3 interfaces) aborts on a null channel pointer, knows its
// latency only once active, changes it while processing when asked, and
// shows the play head and the processing mode it is given. Rendered through
// the real bridge with the client library's offline render.
#include "bridge_support.h"
#include "stereo_noise.h"
#include "juce_support.h"

#include "client/offline_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace tarvo {
namespace {

using namespace testing_support;

struct Rendered {
    client::OfflineRender render;
    std::vector<float> left, right;
    std::vector<std::string> lines;
};

Rendered render(const std::string& job, std::uint32_t sampleRate, std::uint32_t blockSize, const Noise& input,
                bool realtime = false, bool compensate = true)
{
    Rendered result;
    std::mutex mutex;
    client::OfflineOptions options;
    options.bridgePath = bridgePath();
    options.jobPath = job;
    options.sampleRate = sampleRate;
    options.blockSize = blockSize;
    options.realtime = realtime;
    options.compensateLatency = compensate;
    options.blockPrefix = client::uniqueBlockName("tarvo_host");
    options.onLine = [&](const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        result.lines.push_back(line);
    };
    result.render = client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(),
                                          result.left, result.right);
    return result;
}

std::string hostCheckJob(TempDir& dir, const std::string& members, const std::string& settings)
{
    return dir.write("host_check.json", "{" + members + R"("fx_chain": [{"type": "vst3", "path": ")" + hostCheckBundle()
                                            + R"(")" + settings + "}]}");
}

// The latency once active is the lookahead at the job's rate; the 256 the
// plug-in says before it is active must not be what is compensated.
struct LatencyCase {
    const char* name;
    std::uint32_t sampleRate;
    std::uint32_t blockSize;
    double lookaheadMs;
    std::int64_t latency;
};

class ActiveLatency : public testing::TestWithParam<LatencyCase> {
protected:
    TempDir dir;
};

TEST_P(ActiveLatency, IsTheOneCompensatedToTheSample)
{
    const LatencyCase& c = GetParam();
    char settings[96];
    std::snprintf(settings, sizeof settings, R"(, "parameters": {"Lookahead": %g})", c.lookaheadMs);
    const std::string job = hostCheckJob(dir, "", settings);
    const Noise input(12000, 11);
    const Rendered out = render(job, c.sampleRate, c.blockSize, input);
    ASSERT_EQ(out.render.end, client::RenderEnd::done) << out.render.error;
    EXPECT_EQ(out.render.latency, c.latency);
    EXPECT_TRUE(out.render.shifts.empty());
    EXPECT_EQ(out.left, input.left);
    EXPECT_EQ(out.right, input.right);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActiveLatency,
                         testing::Values(LatencyCase{"none_block_1", 48000, 1, 0.0, 0},
                                         LatencyCase{"5ms_block_64", 48000, 64, 5.0, 240},
                                         LatencyCase{"5ms_96k_block_100", 96000, 100, 5.0, 480},
                                         LatencyCase{"2ms_block_256", 44100, 256, 2.0, 88}),
                         [](const auto& info) { return std::string(info.param.name); });

// What "Show" makes the plug-in output, held over each block: the play head
// and the processing mode it was handed.
class PlayHead : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(PlayHead, GivesTheJobsTempoAndSignatureAndTheFramesProcessed)
{
    const Noise input(4800, 11);
    const std::string tempoJob = hostCheckJob(dir, R"("tempo": 90, "time_signature": "7/8", )", R"(, "parameters": {"Show": 1})");
    const Rendered tempo = render(tempoJob, 48000, 100, input);
    ASSERT_EQ(tempo.render.end, client::RenderEnd::done) << tempo.render.error;
    EXPECT_FLOAT_EQ(tempo.left[0], 0.09f);
    EXPECT_FLOAT_EQ(tempo.left.back(), 0.09f);
    EXPECT_EQ(tempo.right[0], 1.0f) << "playing while blocks flow";

    const std::string signatureJob = hostCheckJob(dir, R"("tempo": 90, "time_signature": "7/8", )", R"(, "parameters": {"Show": 2})");
    const Rendered signature = render(signatureJob, 48000, 100, input);
    ASSERT_EQ(signature.render.end, client::RenderEnd::done) << signature.render.error;
    EXPECT_EQ(signature.left[0], 7.0f);
    EXPECT_EQ(signature.right[0], 8.0f);

    // Defaults: 120 and 4/4.
    const Rendered defaults = render(hostCheckJob(dir, "", R"(, "parameters": {"Show": 1})"), 48000, 100, input);
    ASSERT_EQ(defaults.render.end, client::RenderEnd::done) << defaults.render.error;
    EXPECT_FLOAT_EQ(defaults.left[0], 0.12f);

    // Position: the first frame of each 100-frame block, and quarter notes
    // at 90 per minute.
    const Rendered position = render(hostCheckJob(dir, R"("tempo": 90, )", R"(, "parameters": {"Show": 3})"), 48000, 100, input);
    ASSERT_EQ(position.render.end, client::RenderEnd::done) << position.render.error;
    for (std::size_t frame : {0u, 99u, 100u, 2550u, 4799u}) {
        const double start = static_cast<double>(frame / 100 * 100);
        EXPECT_EQ(position.left[frame], static_cast<float>(start)) << "frame " << frame;
        EXPECT_NEAR(position.right[frame], start / 48000.0 * 90.0 / 60.0, 1e-6) << "frame " << frame;
    }
}

TEST_F(PlayHead, RendersAreOfflineUnlessAskedForRealTime)
{
    const Noise input(1000, 11);
    const std::string job = hostCheckJob(dir, "", R"(, "parameters": {"Show": 4})");
    const Rendered offline = render(job, 48000, 100, input);
    ASSERT_EQ(offline.render.end, client::RenderEnd::done) << offline.render.error;
    EXPECT_EQ(offline.right[0], 2.0f) << "kOffline";
    const Rendered realtime = render(job, 48000, 100, input, true);
    ASSERT_EQ(realtime.render.end, client::RenderEnd::done) << realtime.render.error;
    EXPECT_EQ(realtime.right[0], 0.0f) << "kRealtime";
    EXPECT_EQ(realtime.left[0], 0.0f) << "bar 1 starts at 0";
}

// A lookahead that moves while the plug-in processes: the bridge restarts it
// between two batches and says so; the render puts everything after the
// change where it belongs and leaves what the restart lost silent.
TEST(LatencyChange, IsFollowedAndTheRenderStaysAligned)
{
    TempDir dir;
    const std::string job = hostCheckJob(
        dir, "", R"(, "parameters": {"Lookahead": 2}, "automation": {"Lookahead": [[0, 2], [0.25, 2], [0.25, 5]]})");
    const Noise input(24000, 11);
    const Rendered out = render(job, 48000, 128, input);
    ASSERT_EQ(out.render.end, client::RenderEnd::done) << out.render.error;
    EXPECT_EQ(out.render.latency, 96);
    ASSERT_EQ(out.render.shifts.size(), 1u);
    const client::RenderedShift& shift = out.render.shifts.front();
    EXPECT_EQ(shift.shift.from, 96);
    EXPECT_EQ(shift.shift.to, 240);
    EXPECT_EQ(shift.lostFrames, 96);
    // The change arrives with the block that holds 0.25 s; the restart comes
    // after that block's batch (at most four blocks).
    EXPECT_GE(shift.inputFrame, 12000);
    EXPECT_LE(shift.inputFrame, 12000 + 128 + 4 * 128);
    ASSERT_EQ(out.left.size(), input.left.size());
    for (std::size_t i = 0; i < input.left.size(); ++i) {
        const bool lost = static_cast<std::int64_t>(i) >= shift.inputFrame - 96 && static_cast<std::int64_t>(i) < shift.inputFrame;
        ASSERT_EQ(out.left[i], lost ? 0.0f : input.left[i]) << "frame " << i << ", the change at input frame " << shift.inputFrame;
        ASSERT_EQ(out.right[i], lost ? 0.0f : input.right[i]) << "frame " << i;
    }
    int changedLines = 0;
    for (const std::string& line : out.lines)
        changedLines += line.rfind("[TarvoLoop] latency changed slot=0 from=96 to=240 latency=240 at=", 0) == 0;
    EXPECT_EQ(changedLines, 1);
    const std::string said = client::describeShift(shift, 48000.0, true);
    EXPECT_NE(said.find("slot 0's latency changed from 96 to 240 samples at "), std::string::npos) << said;
    EXPECT_NE(said.find("aligned to the chain's new latency (240 samples); the plug-in's restart lost the 96 samples"),
              std::string::npos) << said;

    // Not compensated: the output as the chain gave it, and the line says
    // from which output frame on it is 144 samples later.
    const Rendered raw = render(job, 48000, 128, input, false, false);
    ASSERT_EQ(raw.render.end, client::RenderEnd::done) << raw.render.error;
    ASSERT_EQ(raw.render.shifts.size(), 1u);
    const std::int64_t at = raw.render.shifts.front().inputFrame;
    EXPECT_EQ(static_cast<std::uint64_t>(at), raw.render.shifts.front().shift.atFrame);
    for (std::size_t i = 96; i < static_cast<std::size_t>(at); ++i)
        ASSERT_EQ(raw.left[i], input.left[i - 96]) << "frame " << i;
    for (std::size_t i = static_cast<std::size_t>(at) + 240; i < input.left.size(); ++i)
        ASSERT_EQ(raw.left[i], input.left[i - 240]) << "frame " << i;
    EXPECT_NE(client::describeShift(raw.render.shifts.front(), 48000.0, false).find("it is 144 samples later"),
              std::string::npos);
}

// Every plug-in is released in the order the format asks: DPF plug-ins say
// on standard error when a host deletes a component whose processor,
// controller or connection point is still held.
TEST(Teardown, LeavesDpfPluginsNothingToComplainAbout)
{
    TempDir dir;
    const std::string job = dir.write("dpf.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfGainBundle()
                                                      + R"("}, {"type": "vst3", "path": ")" + hostCheckBundle() + R"("}]})");
    const Noise input(2000, 11);
    const Rendered out = render(job, 48000, 256, input);
    ASSERT_EQ(out.render.end, client::RenderEnd::done) << out.render.error;
    bool exitSeen = false;
    for (const std::string& line : out.lines) {
        exitSeen = exitSeen || line.rfind("[TarvoLoop] exit processed=", 0) == 0;
        EXPECT_EQ(line.find("DPF warning"), std::string::npos) << line;
    }
    EXPECT_TRUE(exitSeen) << "the lines after the exit line were read too";
}

}  // namespace
}  // namespace tarvo
