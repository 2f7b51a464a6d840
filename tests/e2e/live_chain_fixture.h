// What the tests of a single live chain share: the format they play in, a
// known input and what came back of it, played by the clock through
// processLive, and the chain opened and waited on.
#pragma once

#include "bridge_support.h"
#include "chain_play.h"
#include "juce_support.h"

#include "client/detail/live_chain.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing_support {

inline constexpr std::uint32_t rate = 48000;
inline constexpr std::uint32_t period = 128;

struct Played {
    std::vector<float> inLeft, inRight, outLeft, outRight;
    std::int64_t longestCallNanos = 0;
    client::LiveStatus status;
};

// Noise at half scale, with `marker` at frame `markerAt` (left) when given.
inline void makeInput(Played& played, std::size_t frames, float marker = 0.0f, std::size_t markerAt = 0)
{
    std::mt19937 random(99);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (std::size_t i = 0; i < frames; ++i) {
        played.inLeft.push_back(sample(random));
        played.inRight.push_back(sample(random));
    }
    if (marker != 0.0f)
        played.inLeft[markerAt] = marker;
    played.outLeft.assign(frames, 0.0f);
    played.outRight.assign(frames, 0.0f);
}

// Calls processLive once per period of `frames` by the clock, from a thread
// of its own (as an audio callback runs), through the whole input.
inline void play(client::LiveChain& chain, Played& played, std::uint32_t frames = period,
                 std::uint32_t sampleRate = rate,
                 const std::function<void(std::size_t call)>& beforeCall = {})
{
    const auto call = [&](std::size_t n) {
        const std::size_t at = n * frames;
        client::processLive(chain, played.inLeft.data() + at, played.inRight.data() + at, played.outLeft.data() + at,
                            played.outRight.data() + at, frames);
    };
    played.longestCallNanos = playByTheClock(played.inLeft.size() / frames, frames, sampleRate, call, beforeCall);
    played.status = client::readLiveStatus(chain.status);
}

inline client::LiveChainHandle open(client::LiveOptions options)
{
    std::string error;
    auto chain = client::openLiveChain(options, error);
    EXPECT_NE(chain, nullptr) << error;
    return chain;
}

inline bool waitForState(const client::LiveChain& chain, client::LiveState state, int timeoutMs = 60000)
{
    return waitFor([&] { return client::readLiveStatus(chain.status).state == state; }, timeoutMs);
}

inline std::string gainJob(const TempDir& dir, const std::vector<std::pair<std::string, float>>& parameters)
{
    return dir.write("gain.json", testGainJobText(parameters));
}

}  // namespace tarvo::testing_support
