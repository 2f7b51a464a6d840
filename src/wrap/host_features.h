// What an LV2 host tells a wrapper plug-in when it makes it: its map of
// URIs (for MIDI and the state), and the block lengths it will run, from
// which the chain's block size and the re-blocking follow.
#pragma once

#include "wrap/reblock.h"

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cstdint>

namespace tarvo::wrap {

struct HostFeatures {
    const LV2_URID_Map* map = nullptr;
    std::uint32_t nominalLength = 0;  // bufsz:nominalBlockLength, 0: not told
    std::uint32_t minLength = 0;      // bufsz:minBlockLength
    std::uint32_t maxLength = 0;      // bufsz:maxBlockLength
    bool fixedLength = false;         // bufsz:fixedBlockLength: every run the same length
};

HostFeatures readHostFeatures(const LV2_Feature* const* features);

// How the chain runs for such a host.
struct BlockPlan {
    std::uint32_t blockSize = 256;
    bool direct = false;   // the runs are whole blocks: nothing added to the latency
    bool offline = false;  // the host tells no block length (ffmpeg, lv2apply): it processes files
};

// A host that runs blocks of a known length L every time (a fixed length,
// or its least and most the same) gets blocks of L's largest divisor of at
// most 256 (and at least 16; a length below 16 as it is) straight through.
// Any other gets blocks of that size (256 when L is unknown or has no such
// divisor) gathered from its runs, one block late. A host that tells no
// length at all may be processing files (`offline`): the plug-in treats it
// so when its run thread is no real-time one.
BlockPlan planBlocks(const HostFeatures& host);

}  // namespace tarvo::wrap
