// What the tests that play a chain through the real bridge share: its
// options, live or offline; a thread that calls it by the clock as an
// audio callback would; and each output block judged against the input.
#pragma once

#include "bridge_support.h"

#include "client/detail/live_chain.h"
#include "client/offline_render.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing_support {

// A live chain of `job` through the bridge under test, in this format.
// `deadlineMicros` per block when set; 0 keeps the options' share of each
// block's duration, which is what a test of the deadline itself wants.
inline client::LiveOptions liveOptionsFor(const std::string& job, std::uint32_t sampleRate, std::uint32_t blockSize,
                                          std::int64_t deadlineMicros = 0)
{
    client::LiveOptions options;
    options.bridgePath = bridgePath();
    options.jobPath = job;
    options.sampleRate = sampleRate;
    options.blockSize = blockSize;
    options.deadlineMicros = deadlineMicros;
    return options;
}

// An offline render of `job` through the bridge under test, in this
// format. `blockPrefix` names its block, for a test that looks for what is
// left behind; empty keeps the options' own.
inline client::OfflineOptions offlineOptionsFor(const std::string& job, std::uint32_t sampleRate,
                                                std::uint32_t blockSize, const std::string& blockPrefix = {})
{
    client::OfflineOptions options;
    options.bridgePath = bridgePath();
    options.jobPath = job;
    options.sampleRate = sampleRate;
    options.blockSize = blockSize;
    if (!blockPrefix.empty())
        options.blockPrefix = blockPrefix;
    return options;
}

// Calls `call(n)` for n = 0 .. calls - 1 from a thread of its own, one
// period of `frames` at `sampleRate` apart by the clock, as an audio
// callback runs; `beforeCall(n)`, when given, runs first on that thread,
// outside the call's time. Returns once the last call is over, with the
// longest call in nanoseconds.
inline std::int64_t playByTheClock(std::size_t calls, std::uint32_t frames, std::uint32_t sampleRate,
                                   const std::function<void(std::size_t call)>& call,
                                   const std::function<void(std::size_t call)>& beforeCall = {})
{
    std::int64_t longest = 0;
    std::thread audio([&] {
        const std::int64_t periodNanos = std::int64_t{1000000000} * frames / sampleRate;
        std::int64_t next = steadyNanos();
        for (std::size_t n = 0; n < calls; ++n) {
            sleepUntil(next);
            next += periodNanos;
            if (beforeCall)
                beforeCall(n);
            const std::int64_t before = steadyNanos();
            call(n);
            longest = std::max(longest, steadyNanos() - before);
        }
    });
    audio.join();
    return longest;
}

// How one output block came about, judged against the input.
enum class BlockKind { wet, dry, blend, wrong };

// Each whole block of `blockFrames` of `out`: the input `delay` samples late
// at `gain` (the chain's block), the input as late as that (the dry
// fallback, aligned as the chain is), something in between (a crossfade
// next to a switch), or anything else. One channel tells: the chain and the
// fallback treat both alike.
inline std::vector<BlockKind> blockKinds(const std::vector<float>& in, const std::vector<float>& out, float gain,
                                         std::int64_t delay, std::size_t blockFrames)
{
    std::vector<BlockKind> kinds;
    for (std::size_t start = 0; start + blockFrames <= out.size(); start += blockFrames) {
        bool wet = true, dry = true, between = true;
        for (std::size_t i = start; i < start + blockFrames; ++i) {
            const std::int64_t from = static_cast<std::int64_t>(i) - delay;
            const float input = from >= 0 ? in[static_cast<std::size_t>(from)] : 0.0f;
            wet = wet && out[i] == input * gain;
            dry = dry && out[i] == input;
            // A fade between the two stays near the input; a stray sample
            // (another block's, a plug-in's garbage) need not.
            between = between && std::abs(out[i]) <= std::abs(input) + 1.0f;
        }
        // (Where the two agree, silence before the delayed input begins, it counts as dry.)
        kinds.push_back(dry ? BlockKind::dry : wet ? BlockKind::wet : between ? BlockKind::blend : BlockKind::wrong);
    }
    return kinds;
}

}  // namespace tarvo::testing_support
