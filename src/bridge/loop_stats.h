// Timing and throughput of the bridge loop, and the [TarvoPerf] line written
// after every 100th batch.
#pragma once

#include <cstdint>

namespace tarvo {

struct LoopStats {
    std::uint64_t iter = 0;        // batches since the loop began
    std::uint64_t procN = 0;       // process calls since the last line
    double procSumMs = 0.0;        // since the last line
    double procMaxMs = 0.0;        // since the loop began
    double loopSumMs = 0.0;        // since the loop began
    double loopMaxMs = 0.0;        // since the loop began
    std::uint64_t idle = 0;        // since the last line
    std::uint64_t outFull = 0;     // since the last line
    std::uint32_t takenSum = 0;    // blocks taken since the last line
    std::uint64_t procBlocks = 0;  // blocks processed since the loop began
    std::int64_t startNanos = 0;
    std::int64_t lastBatchEndNanos = 0;
};

constexpr std::uint64_t perfLineInterval = 100;

void resetLoopStats(LoopStats& stats, std::int64_t nowNanos);

// After one process call of `taken` blocks that ran from `beforeNanos` to `afterNanos`.
void countProcessCall(LoopStats& stats, std::int64_t beforeNanos, std::int64_t afterNanos, std::uint32_t taken);

// At the end of a batch; true when this batch is due a performance line.
bool countBatchEnd(LoopStats& stats, std::int64_t nowNanos);

// Formats the line into `out` (no allocation), returns its length.
std::size_t formatPerfLine(char* out, std::size_t capacity, const LoopStats& stats,
                           std::int64_t nowNanos, std::uint32_t outDepth);

// Resets the fields that cover only the span since the last line.
void resetAfterPerfLine(LoopStats& stats);

}  // namespace tarvo
