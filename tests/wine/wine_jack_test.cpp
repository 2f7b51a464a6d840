// A live chain with a Windows plug-in, synchronous, in a JACK client's
// process callback under a real jackd (its dummy driver, 48 kHz, 256
// frames), as a Linux host on JACK would run it: through each way the
// Windows bridge under Wine is woken, the chain stays wet. Run after the
// Windows build (CTest label `wine`).
#include "bridge_support.h"
#include "environment_setting.h"
#include "jack_server.h"

#include "client/detail/live_chain.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t period = 256;
constexpr float gain = 1.5f;

// The callback's side: a known signal in, what the chain gave back out,
// period after period, until `periods` have run.
struct Callback {
    client::LiveChain* chain = nullptr;
    std::vector<float> input;   // one period's signal per index, repeated
    std::vector<float> output;  // every period's output, in order
    std::uint32_t periods = 0;
    std::atomic<std::uint32_t> done{0};
    std::atomic<std::uint32_t> otherSizes{0};
};

float signalAt(std::uint64_t frame)
{
    return 0.25f * static_cast<float>((frame * 7919) % 1000) / 1000.0f - 0.125f;
}

int onProcess(jack_nframes_t frames, void* argument)
{
    Callback& callback = *static_cast<Callback*>(argument);
    const std::uint32_t at = callback.done.load(std::memory_order_relaxed);
    if (at >= callback.periods)
        return 0;
    if (frames != period) {
        callback.otherSizes.fetch_add(1);
        return 0;
    }
    const float* in = &callback.input[static_cast<std::size_t>(at) * period];
    float* out = &callback.output[static_cast<std::size_t>(at) * period];
    client::processLive(*callback.chain, in, in, out, out, frames);
    callback.done.store(at + 1, std::memory_order_release);
    return 0;
}

struct WakePath {
    const char* name;
    const char* relay;  // TARVO_WINE_RELAY (null: unset)
    const char* futex;  // TARVO_WINE_FUTEX
};

class WineUnderJack : public testing::TestWithParam<WakePath> {};

TEST_P(WineUnderJack, ASynchronousChainWithTheWindowsDpfGainStaysWet)
{
    const EnvironmentSetting relay("TARVO_WINE_RELAY", GetParam().relay);
    const EnvironmentSetting futex("TARVO_WINE_FUTEX", GetParam().futex);
    JackServer server(period, rate);
    TempDir dir;
    client::LiveOptions options;
    options.bridgePath = std::string(TARVO_WINDOWS_BUILD_DIR) + "/tarvo_bridge.exe";
    options.jobPath = dir.write("gain.json", R"({"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": ")"
                                                 + std::string(TARVO_WINDOWS_BUILD_DIR)
                                                 + R"(/vst3/TarvoDpfGain.vst3", "parameters": {"Gain": 1.5}}]})");
    options.sampleRate = rate;
    options.blockSize = period;
    options.mode = client::LiveMode::synchronous;  // each block within its own callback
    options.readyTimeoutMs = 120000;
    // What this checks is the wake path, not the machine: a bridge under
    // Wine that a loaded machine (another test building a wheel beside this
    // one) holds up for half a second is no hang.
    options.hangTimeoutMs = 5000;
    options.heartbeatTimeoutMs = 10000;
    std::string error;
    auto chain = client::openLiveChain(options, error);
    ASSERT_NE(chain, nullptr) << error;
    ASSERT_TRUE(waitFor([&] { return client::readLiveStatus(chain->status).state == client::LiveState::wet; }, 120000));

    Callback callback;
    callback.chain = chain.get();
    callback.periods = rate * 4 / period;  // four seconds
    callback.input.resize(static_cast<std::size_t>(callback.periods) * period);
    callback.output.resize(callback.input.size());
    for (std::size_t i = 0; i < callback.input.size(); ++i)
        callback.input[i] = signalAt(i);
    jack_status_t status{};
    jack_client_t* jack = nullptr;
    // jackd may take a moment to take clients.
    ASSERT_TRUE(waitFor([&] { return (jack = jack_client_open("tarvo_wine_test", JackNoStartServer, &status)) != nullptr; },
                        30000)) << "status " << status;
    jack_set_process_callback(jack, onProcess, &callback);
    ASSERT_EQ(jack_activate(jack), 0);
    const bool finished = waitFor([&] { return callback.done.load() >= callback.periods; }, 120000);
    jack_deactivate(jack);
    jack_client_close(jack);
    ASSERT_TRUE(finished) << callback.done.load() << " of " << callback.periods << " periods";
    EXPECT_EQ(callback.otherSizes.load(), 0u);

    std::uint32_t wet = 0;
    for (std::uint32_t p = 0; p < callback.periods; ++p) {
        bool isWet = true;
        for (std::size_t i = std::size_t{p} * period; i < std::size_t{p + 1} * period; ++i)
            isWet = isWet && callback.output[i] == gain * callback.input[i];
        wet += isWet ? 1 : 0;
    }
    const client::LiveStatus after = client::readLiveStatus(chain->status);
    EXPECT_EQ(after.state, client::LiveState::wet);
    EXPECT_EQ(after.restarts, 0u);
    EXPECT_GT(wet, callback.periods / 2) << "wet periods of " << callback.periods;
    std::printf("%s: %u of %u periods wet, %llu deadline misses\n", GetParam().name, wet, callback.periods,
                static_cast<unsigned long long>(after.deadlineMisses));
}

INSTANTIATE_TEST_SUITE_P(Paths, WineUnderJack,
                         testing::Values(WakePath{"direct_futex", nullptr, nullptr}, WakePath{"relay", nullptr, "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
