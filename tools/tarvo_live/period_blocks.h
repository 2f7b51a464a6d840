// JACK's period (any number of frames a server runs with: PipeWire's JACK
// uses quanta such as 480, 960 or 1000) as calls the live chains can take:
// whole blocks of at most 256 frames.
//
// A period that is a whole number of blocks of some size is served in those
// blocks as it comes, adding no latency. Any other period goes through a
// small re-blocking buffer: its frames are gathered into blocks of 256, the
// chains hear every one of them in order, and the output is given back
// `carryFrames` later (255 frames: the most the buffer can hold back).
// Nothing here allocates once made; every buffer holds the largest period.
#pragma once

#include "client/detail/live_rack.h"

#include <cstdint>
#include <vector>

namespace tarvo::live {

constexpr std::uint32_t largestPeriod = 8192;

struct PeriodPlan {
    std::uint32_t period = 0;
    std::uint32_t blockSize = 0;    // what the chains are asked to run at
    std::uint32_t carryFrames = 0;  // latency of the re-blocking; 0: the period is whole blocks
    bool served = false;            // false: a period beyond largestPeriod (silence)
};

PeriodPlan planPeriod(std::uint32_t period);

// One track's re-blocking buffers.
struct TrackCarry {
    std::vector<float> inLeft, inRight;    // input not yet in a whole block
    std::vector<float> outLeft, outRight;  // output not yet given back
    std::uint32_t inFill = 0, outFill = 0;
};

struct PeriodBlocks {
    PeriodPlan plan;
    std::vector<TrackCarry> tracks;
    std::vector<client::RackTrack> rackTracks;  // the rack's view of one call
};

// Buffers for `trackCount` tracks at their largest (call before serving).
void makePeriodBlocks(PeriodBlocks& blocks, std::size_t trackCount);

// A new period: the plan, and the buffers emptied (the carried output
// starts as carryFrames of silence). Not while a callback runs.
void startPeriod(PeriodBlocks& blocks, std::uint32_t period);

// One callback of `frames` (the plan's period): `jack` holds each track's
// JACK buffers; the rack runs whole blocks, directly on them when the
// period is whole blocks.
void servePeriod(PeriodBlocks& blocks, client::LiveRack& rack, const client::RackTrack* jack, std::uint32_t frames);

}  // namespace tarvo::live
