// A live chain of a Windows plug-in through the bridge under Wine, called by
// the clock as an audio callback would: pipelined, and synchronous through
// the PE launcher.
#include "bridge_support.h"
#include "wine_fixture.h"

#include "client/detail/live_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// ---- the live chain ------------------------------------------------------------

// A live chain of the Windows DPF gain at 1.5, 48 kHz, 256 frames.
client::LiveOptions windowsGainLive(const TempDir& dir, client::LiveMode mode)
{
    client::LiveOptions options;
    options.bridgePath = windowsBridge();
    options.jobPath = slotJob(dir, "gain.json", windowsBundle("TarvoDpfGain"), R"(, "parameters": {"Gain": 1.5})");
    options.sampleRate = 48000;
    options.blockSize = 256;
    options.mode = mode;
    options.readyTimeoutMs = 120000;
    return options;
}

TEST(WineBridge, APipelinedLiveChainGoesWetWithTheWindowsPlugin)
{
    TempDir dir;
    constexpr std::uint32_t rate = 48000, period = 256, lag = 4;
    client::LiveOptions options = windowsGainLive(dir, client::LiveMode::pipelined);
    options.pipelineBlocks = lag;
    std::string error;
    auto chain = client::openLiveChain(options, error);
    ASSERT_NE(chain, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return client::readLiveStatus(chain->status).state == client::LiveState::wet; }, 120000));

    // Two seconds by the clock, as an audio callback would call.
    const std::size_t frames = rate * 2;
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    for (std::size_t i = 0; i < frames; ++i)
        inLeft[i] = inRight[i] = 0.25f * static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.125f;
    std::thread audio([&] {
        std::int64_t next = steadyNanos();
        for (std::size_t at = 0; at + period <= frames; at += period) {
            sleepUntil(next);
            next += std::int64_t{1000000000} * period / rate;
            client::processLive(*chain, &inLeft[at], &inRight[at], &outLeft[at], &outRight[at], period);
        }
    });
    audio.join();
    int wet = 0, other = 0;
    for (std::size_t start = lag * period; start + period <= frames; start += period) {
        bool isWet = true;
        for (std::size_t i = start; i < start + period; ++i)
            isWet = isWet && outLeft[i] == 1.5f * inLeft[i - lag * period];
        (isWet ? wet : other) += 1;
    }
    EXPECT_GT(wet, 0);
    EXPECT_EQ(client::readLiveStatus(chain->status).restarts, 0u);
    std::printf("wet blocks %d, others %d\n", wet, other);
}

// Synchronous with the Windows plug-in through the PE launcher, where the
// bridge cannot wake the engine: each call looks for its block every
// millisecond instead of sleeping to its deadline (50 ms here, far beyond
// the 5.3 ms period): the chain is wet, and calls that waited the whole
// deadline are the exception, not every call. The chain says that
// synchronous mode is slow this way.
TEST(WineBridge, ASynchronousLiveChainLooksForItsBlockRatherThanSleepingToItsDeadline)
{
    const WakePathInEnvironment wakePath(peLauncherPolling);
    TempDir dir;
    constexpr std::uint32_t rate = 48000, period = 256;
    client::LiveOptions options = windowsGainLive(dir, client::LiveMode::synchronous);
    options.deadlineMicros = 50000;
    std::mutex mutex;
    std::vector<std::string> told;
    options.onEvent = [&](const client::LiveEvent& event) {
        const std::lock_guard<std::mutex> lock(mutex);
        told.push_back(event.text);
    };
    std::string error;
    auto chain = client::openLiveChain(options, error);
    ASSERT_NE(chain, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return client::readLiveStatus(chain->status).state == client::LiveState::wet; }, 120000));

    const std::size_t frames = rate;
    std::vector<float> inLeft(frames), inRight(frames), outLeft(frames), outRight(frames);
    for (std::size_t i = 0; i < frames; ++i)
        inLeft[i] = inRight[i] = 0.25f * static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.125f;
    int calls = 0, wholeDeadline = 0;
    std::thread audio([&] {
        std::int64_t next = steadyNanos();
        for (std::size_t at = 0; at + period <= frames; at += period) {
            sleepUntil(next);
            next += std::int64_t{1000000000} * period / rate;
            const std::int64_t before = steadyNanos();
            client::processLive(*chain, &inLeft[at], &inRight[at], &outLeft[at], &outRight[at], period);
            ++calls;
            wholeDeadline += steadyNanos() - before >= 50'000'000 ? 1 : 0;
        }
    });
    audio.join();
    int wet = 0;
    for (std::size_t start = 0; start + period <= frames; start += period) {
        bool isWet = true;
        for (std::size_t i = start; i < start + period; ++i)
            isWet = isWet && outLeft[i] == 1.5f * inLeft[i];
        wet += isWet ? 1 : 0;
    }
    EXPECT_GT(wet, calls / 2) << "wet blocks of " << calls;
    EXPECT_LT(wholeDeadline, calls / 2) << "calls that slept to their deadline";
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& text) {
        return text.find("synchronous mode is slow with a Windows bridge under Wine") != std::string::npos;
    })) << testing::PrintToString(told);
    std::printf("wet blocks %d of %d, calls at the deadline %d\n", wet, calls, wholeDeadline);
}

}  // namespace
}  // namespace tarvo
