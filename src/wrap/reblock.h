// Runs of any length (an LV2 host's run(n): one frame in lv2apply, the
// frame sizes of a file in ffmpeg, a DAW's period cut at its automation
// points) through a chain that takes whole blocks. Either the runs are
// whole blocks already (the host promised so) and go straight through, or
// the input is gathered into blocks and the output comes one block late:
// a delay of exactly one block, whatever the runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvo::wrap {

struct Reblocker {
    std::uint32_t blockSize = 256;
    bool direct = false;  // every run is whole blocks: no delay
    std::vector<float> inLeft, inRight, outLeft, outRight;  // one block each, made once
    std::uint32_t fill = 0;  // frames of the block being gathered
};

// Sized for blocks of `blockSize`; all silent, nothing gathered.
void resetReblocker(Reblocker& reblocker, std::uint32_t blockSize, bool direct);

// The frames the re-blocking adds to the chain's own latency.
inline std::uint32_t reblockDelay(const Reblocker& reblocker)
{
    return reblocker.direct ? 0 : reblocker.blockSize;
}

// One run of `frames`. For each piece of the run that falls in one block,
// `sink.piece(fromFrame, toFrame, blockFrame)` is told first (frames of the
// run, and where the first of them lands in the block the chain gets next:
// the place for that piece's events), then, once a block is whole,
// `sink.process(inL, inR, outL, outR, frames)` runs it. Direct, the whole
// run is one piece and one call. In and out may be the same buffers. No
// allocation.
template <typename Sink>
void runReblocked(Reblocker& r, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                  std::uint32_t frames, Sink& sink)
{
    if (r.direct) {
        sink.piece(0, frames, 0);
        sink.process(inLeft, inRight, outLeft, outRight, frames);
        return;
    }
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t take = std::min(frames - done, r.blockSize - r.fill);
        sink.piece(done, done + take, r.fill);
        // Read the input before writing the output: they may be one buffer.
        std::copy_n(inLeft + done, take, r.inLeft.data() + r.fill);
        std::copy_n(inRight + done, take, r.inRight.data() + r.fill);
        std::copy_n(r.outLeft.data() + r.fill, take, outLeft + done);
        std::copy_n(r.outRight.data() + r.fill, take, outRight + done);
        r.fill += take;
        done += take;
        if (r.fill == r.blockSize) {
            sink.process(r.inLeft.data(), r.inRight.data(), r.outLeft.data(), r.outRight.data(), r.blockSize);
            r.fill = 0;
        }
    }
}

// The block size for a host that runs blocks of `length` frames: its
// largest divisor of at most 256 (the chain's largest block), and at least
// `smallest`; 0 when it has none.
std::uint32_t blockSizeDividing(std::uint32_t length, std::uint32_t smallest);

}  // namespace tarvo::wrap
