// What the tests of tarvo_live under JACK share: the format the fixture's
// jackd runs in, a run's signal and what came back of it, and the lines
// tarvo_live said (its summary line read into numbers).
#pragma once

#include "bridge_support.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing_support {

// JackServer's format: 48 kHz, 128 frames a period.
inline constexpr std::uint32_t rate = 48000;
inline constexpr std::uint32_t period = 128;

// One run of tarvo_live: what was played into it, what came back, and
// what it said.
struct LiveRun {
    std::vector<float> inLeft, inRight, outLeft, outRight;
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 3>>> messages;  // the player's MIDI
    std::vector<std::string> lines;  // tarvo_live's standard error
    ChildExit exit;
};

// Noise at half scale, `seconds` long, with `marker` at `markerAt` (left).
inline LiveRun signal(double seconds, float marker = 0.0f, std::size_t markerAt = 0)
{
    LiveRun run;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    const auto frames = static_cast<std::size_t>(seconds * rate) / period * period;
    for (std::size_t i = 0; i < frames; ++i) {
        run.inLeft.push_back(sample(random));
        run.inRight.push_back(sample(random));
    }
    if (marker != 0.0f)
        run.inLeft[markerAt] = marker;
    return run;
}

// The numbers of tarvo_live's summary line.
struct Summary {
    unsigned long long blocks = 0, misses = 0, fallback = 0, unheard = 0;
    unsigned restarts = 0;
    long long latency = 0;
    std::string state;
};

inline Summary summaryOf(const LiveRun& run)
{
    Summary summary;
    char state[32] = {};
    for (const std::string& line : run.lines)
        if (std::sscanf(line.c_str(),
                        "tarvo_live: %llu blocks, %llu deadline misses, %llu fallback blocks, %llu unheard, %u restarts, "
                        "latency %lld samples, %31s",
                        &summary.blocks, &summary.misses, &summary.fallback, &summary.unheard, &summary.restarts,
                        &summary.latency, state) == 7)
            summary.state = state;
    return summary;
}

// Whether tarvo_live said a line that `pattern` (a regular expression)
// finds.
inline bool saidLine(const LiveRun& run, const std::string& pattern)
{
    const std::regex expression(pattern);
    for (const std::string& line : run.lines)
        if (std::regex_search(line, expression))
            return true;
    return false;
}

}  // namespace tarvo::testing_support
