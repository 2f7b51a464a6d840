/*
 * Fits JACK's periods to the block sizes the chains run at. planPeriod picks a block size and,
 * where no size fits, a delay; startPeriod puts that plan in force, and servePeriod then either
 * hands JACK's buffers straight to the rack or passes them through each track's carry buffers.
 * makePeriodBlocks has to come first, as the later steps write into its buffers without checking
 * their size.
 */
#include "period_blocks.h"

#include "protocol/block_layout.h"

#include <algorithm>

namespace tarvo::live {

namespace {

// A call of more blocks than a chain queues would leave some unheard.
bool wholeBlocksFit(std::uint32_t period, std::uint32_t block)
{
    return period % block == 0 && period / block <= client::liveQueueBlocks;
}

// Moves the samples still waiting to the front. The ranges may overlap, which a forward copy
// allows because it writes below where it reads.
void shiftOut(std::vector<float>& samples, std::uint32_t from, std::uint32_t count)
{
    std::copy_n(samples.begin() + from, count, samples.begin());
}

}  // namespace

PeriodPlan planPeriod(std::uint32_t period)
{
    PeriodPlan plan;
    plan.period = period;
    plan.served = period > 0 && period <= largestPeriod;
    if (!plan.served)
        return plan;
    // The largest block that makes the period whole, where a block size of
    // at least 16 frames does: no latency added.
    for (std::uint32_t block = std::min<std::uint32_t>(period, slotFrames); block >= 16; --block) {
        // A period of 960 gets blocks of 240, four to a call, if the chains' queue takes four.
        if (wholeBlocksFit(period, block)) {
            plan.blockSize = block;
            return plan;
        }
    }
    // The loop above never ran for so short a period; it is served as a single block.
    if (period < 16) {
        plan.blockSize = period;
        return plan;
    }
    plan.blockSize = slotFrames;
    plan.carryFrames = slotFrames - 1;
    return plan;
}

void makePeriodBlocks(PeriodBlocks& blocks, std::size_t trackCount)
{
    // Room for a full period on top of a carry of at most slotFrames - 1, on the input and the
    // output side alike.
    const std::size_t most = largestPeriod + 2 * slotFrames;
    blocks.tracks.assign(trackCount, TrackCarry{});
    for (TrackCarry& track : blocks.tracks)
        for (std::vector<float>* buffer : {&track.inLeft, &track.inRight, &track.outLeft, &track.outRight})
            buffer->assign(most, 0.0f);
    blocks.rackTracks.assign(trackCount, client::RackTrack{});
}

void startPeriod(PeriodBlocks& blocks, std::uint32_t period)
{
    blocks.plan = planPeriod(period);
    for (TrackCarry& track : blocks.tracks) {
        track.inFill = 0;
        track.outFill = blocks.plan.carryFrames;
        std::fill_n(track.outLeft.begin(), track.outFill, 0.0f);
        std::fill_n(track.outRight.begin(), track.outFill, 0.0f);
    }
}

void servePeriod(PeriodBlocks& blocks, client::LiveRack& rack, const client::RackTrack* jack, std::uint32_t frames)
{
    const PeriodPlan& plan = blocks.plan;
    // A call whose length is not the planned one gets silence, and the carry is left as it was.
    if (!plan.served || frames != plan.period) {
        for (std::size_t t = 0; t < blocks.tracks.size(); ++t) {
            std::fill_n(jack[t].outLeft, frames, 0.0f);
            std::fill_n(jack[t].outRight, frames, 0.0f);
        }
        return;
    }
    if (plan.carryFrames == 0) {
        client::processRack(rack, jack, frames);
        return;
    }
    // Every track carries the same number of frames: they see the same calls.
    const std::uint32_t gathered = blocks.tracks.front().inFill + frames;
    // Rounded down to whole blocks: with a period of 1009, the first call runs 768 frames and
    // holds back 241, the second gathers 1250, runs 1024 and holds back 226.
    const std::uint32_t whole = gathered / plan.blockSize * plan.blockSize;
    for (std::size_t t = 0; t < blocks.tracks.size(); ++t) {
        TrackCarry& track = blocks.tracks[t];
        std::copy_n(jack[t].inLeft, frames, track.inLeft.begin() + track.inFill);
        std::copy_n(jack[t].inRight, frames, track.inRight.begin() + track.inFill);
        track.inFill += frames;
        // The rack writes behind the output still waiting, which keeps the samples in order.
        blocks.rackTracks[t] = {track.inLeft.data(), track.inRight.data(), track.outLeft.data() + track.outFill,
                                track.outRight.data() + track.outFill};
    }
    if (whole > 0)
        client::processRack(rack, blocks.rackTracks.data(), whole);
    for (std::size_t t = 0; t < blocks.tracks.size(); ++t) {
        TrackCarry& track = blocks.tracks[t];
        // After each call inFill and outFill add up to carryFrames: in the example above, 241 and
        // 14, then 226 and 29.
        track.outFill += whole;
        // At least `frames` are there: the carried silence stays ahead of
        // what is held back, a block less one frame at the most.
        std::copy_n(track.outLeft.begin(), frames, jack[t].outLeft);
        std::copy_n(track.outRight.begin(), frames, jack[t].outRight);
        track.outFill -= frames;
        shiftOut(track.outLeft, frames, track.outFill);
        shiftOut(track.outRight, frames, track.outFill);
        track.inFill -= whole;
        shiftOut(track.inLeft, whole, track.inFill);
        shiftOut(track.inRight, whole, track.inFill);
    }
}

}  // namespace tarvo::live
