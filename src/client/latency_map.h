// Where each output frame of a render belongs in its input, across the
// latency changes of the chain's plug-ins. Output frame m of a chain whose
// latency is L carries input frame m − L. When the plug-in of a slot is
// restarted after output frame P (see LatencyShift), with A the latency of
// the slots before it and B that of the slots after it:
// - the output from P + B on carries the new latency (B later, because the
//   slots after it still hold what it gave before);
// - what the restarted plug-in held, the input frames [P − A − from, P − A),
//   is lost: those stay silent;
// - its first output after the restart (its warm-up) belongs to input it
//   never heard: dropped.
#pragma once

#include "client/bridge_lines.h"
#include "client/engine_block.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvo::client {

struct LatencyRegime {
    std::uint64_t fromOutputFrame = 0;  // output frames from here on ...
    std::int64_t latency = 0;           // ... are this much late ...
    std::int64_t validFrom = 0;         // ... and carry input frames from here on only
};

struct LatencyMap {
    std::vector<std::int64_t> slots;    // each slot's latency now (an unknown one as 0)
    std::vector<LatencyRegime> regimes; // in output order; the first from frame 0
};

// A map starting at the chain's first latency report.
LatencyMap startLatencyMap(const ChainLatencies& latencies);

// Follows one restart; the input frames it lost are returned as [first, end).
struct LostInput {
    std::int64_t first = 0;
    std::int64_t end = 0;
};
LostInput followShift(LatencyMap& map, const LatencyShift& shift);

// The input frame that output frame `outputFrame` carries; nothing for one
// that carries none (before the chain's output starts, or a warm-up).
std::optional<std::int64_t> inputFrameOf(const LatencyMap& map, std::uint64_t outputFrame);

// The latency of the last regime: how far the output must run past the input.
std::int64_t latestLatency(const LatencyMap& map);

}  // namespace tarvo::client
