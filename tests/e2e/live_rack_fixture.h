// What the rack tests share: the format they play in, each track's own
// noise and what came back of it, processRack played by the clock, and each
// block judged the chain's own or not.
#pragma once

#include "bridge_support.h"
#include "chain_play.h"
#include "juce_support.h"

#include "client/detail/live_rack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

// (Their own namespace: the single chain's tests, in the same program, have
// helpers of the same names.)
namespace tarvo::testing_support::racks {

inline constexpr std::uint32_t rate = 48000;
inline constexpr std::uint32_t period = 128;

inline std::string gainJob(const TempDir& dir)
{
    return dir.write("gain.json", testGainJobText({{"Gain", 0.125f}}));  // × 0.5
}

inline std::string passThroughJob(const TempDir& dir)
{
    return dir.write("through.json", R"({"fx_chain": []})");
}

// A deadline far beyond the period: what these tests check is whose output
// each block is, never how quick a shared machine is (a block that missed
// the default 60 % of a period on a busy machine would read as lost).
inline constexpr std::int64_t deadlineMicros = 20000;

struct Track {
    std::vector<float> inLeft, inRight, outLeft, outRight;
};

// Noise of each track's own, with one of the test plug-in's markers at the
// frames given.
inline std::vector<Track> makeTracks(std::size_t count, std::size_t frames, std::size_t markedTrack = SIZE_MAX,
                              const std::vector<std::size_t>& markers = {}, float marker = 0.0f)
{
    std::vector<Track> tracks(count);
    for (std::size_t t = 0; t < count; ++t) {
        std::mt19937 random(static_cast<unsigned>(t + 7));
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        for (std::size_t i = 0; i < frames; ++i) {
            tracks[t].inLeft.push_back(sample(random));
            tracks[t].inRight.push_back(sample(random));
        }
        tracks[t].outLeft.assign(frames, 0.0f);
        tracks[t].outRight.assign(frames, 0.0f);
    }
    for (const std::size_t at : markers)
        tracks[markedTrack].inLeft[at] = marker;
    return tracks;
}

// Each chain's count of missed deadlines after each block played.
using MissesByBlock = std::vector<std::vector<std::uint64_t>>;

// processRack once per period by the clock, from a thread of its own.
inline MissesByBlock play(client::LiveRack& rack, std::vector<Track>& tracks)
{
    MissesByBlock misses(tracks.size());
    std::vector<client::RackTrack> buffers(tracks.size());
    playByTheClock(tracks[0].inLeft.size() / period, period, rate, [&](std::size_t n) {
        const std::size_t at = n * period;
        for (std::size_t t = 0; t < tracks.size(); ++t)
            buffers[t] = {tracks[t].inLeft.data() + at, tracks[t].inRight.data() + at, tracks[t].outLeft.data() + at,
                          tracks[t].outRight.data() + at};
        client::processRack(rack, buffers.data(), period);
        for (std::size_t t = 0; t < tracks.size(); ++t)
            misses[t].push_back(rack.chains[t]->status.deadlineMisses.load(std::memory_order_relaxed));
    });
    return misses;
}

// For each block: was it exactly the chain's (input × gain, both channels)?
inline std::vector<bool> wetBlocks(const Track& track, float gain)
{
    std::vector<bool> wet;
    for (std::size_t start = 0; start + period <= track.outLeft.size(); start += period) {
        bool same = true;
        for (std::size_t i = start; i < start + period && same; ++i)
            same = track.outLeft[i] == track.inLeft[i] * gain && track.outRight[i] == track.inRight[i] * gain;
        wet.push_back(same);
    }
    return wet;
}

// Blocks not the chain's own after the first (which crossfades from the
// fallback, as every start does). Only a deadline missed makes more: the
// missed block, and the crossfade back after it; a loaded machine may miss
// some, and the chain says how many.
inline std::uint64_t notWetAfterTheStart(const std::vector<bool>& wet)
{
    return static_cast<std::uint64_t>(std::count(wet.begin() + 1, wet.end(), false));
}

inline bool allWet(const client::LiveRack& rack)
{
    return std::all_of(rack.chains.begin(), rack.chains.end(), [](const auto& chain) {
        return client::readLiveStatus(chain->status).state == client::LiveState::wet;
    });
}

inline std::set<std::uint32_t> bridgePids(const client::LiveRack& rack)
{
    std::set<std::uint32_t> pids;
    for (const auto& chain : rack.chains)
        pids.insert(client::readLiveStatus(chain->status).bridgePid);
    return pids;
}

// A rack with every chain in one group bridge (`threads` 0: one per core);
// null, with the test failed and the reason said, when it cannot
// be opened.
inline client::LiveRackHandle openTogether(const std::vector<client::LiveOptions>& options,
                                                      std::uint32_t threads = 0)
{
    client::RackIsolation isolation;
    isolation.mode = client::Isolation::together;
    isolation.threads = threads;
    std::string error;
    auto rack = client::openLiveRack(options, error, isolation);
    if (!rack)
        ADD_FAILURE() << error;
    return rack;
}

}  // namespace tarvo::testing_support::racks
