// Where a parameter change from the engine goes, judged from its block and
// frame alone: the rule the control channel applies to every change before
// the engine is asked to take it. Plain inline code, no system header.
#pragma once

#include "protocol/record_ring.h"

#include <cstdint>

namespace tarvo {

// How far ahead of the newest posted block a change may be meant for: an
// engine writes changes before it posts their block, and a live chain may
// hold a few dozen blocks back while the input ring is full.
constexpr std::int32_t furthestBlockAhead = 1024;

enum class ChangeRoute {
    now,        // for a block of this batch: at `frame` of the batch
    late,       // for a block already served: at the batch's first frame
    wait,       // for a block still to come: it stays in the ring, and so does what follows it
    farAhead,   // for a block no engine can post soon: dropped
    badFrame,   // a frame beyond its block: dropped
};

struct RoutedChange {
    ChangeRoute route = ChangeRoute::now;
    std::uint32_t frame = 0;  // within the batch, for now and late
};

// A batch of `blocks` blocks of `blockFrames` frames whose first block had
// sequence number `firstBlock`; `newestPosted` is the engine's inWrite.
inline RoutedChange routeChange(const ParameterRecord& change, std::uint32_t firstBlock, std::uint32_t blocks,
                                std::uint32_t blockFrames, std::uint32_t newestPosted)
{
    const std::int32_t ahead = static_cast<std::int32_t>(change.block - firstBlock);
    if (ahead >= static_cast<std::int32_t>(blocks)) {
        const bool soon = static_cast<std::int32_t>(change.block - newestPosted) <= furthestBlockAhead;
        return RoutedChange{soon ? ChangeRoute::wait : ChangeRoute::farAhead, 0};
    }
    if (change.frame >= blockFrames)
        return RoutedChange{ChangeRoute::badFrame, 0};
    if (ahead < 0)
        return RoutedChange{ChangeRoute::late, 0};
    return RoutedChange{ChangeRoute::now, static_cast<std::uint32_t>(ahead) * blockFrames + change.frame};
}

}  // namespace tarvo
