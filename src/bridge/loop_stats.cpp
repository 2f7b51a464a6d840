#include "bridge/loop_stats.h"

#include <cstdio>

namespace tarvo {

void resetLoopStats(LoopStats& stats, std::int64_t nowNanos)
{
    stats = LoopStats{};
    stats.startNanos = nowNanos;
    stats.lastBatchEndNanos = nowNanos;
}

void countProcessCall(LoopStats& stats, std::int64_t beforeNanos, std::int64_t afterNanos, std::uint32_t taken)
{
    const double processMs = static_cast<double>(afterNanos - beforeNanos) / 1000000.0;
    ++stats.procN;
    stats.procSumMs += processMs;
    stats.takenSum += taken;
    if (processMs > stats.procMaxMs)
        stats.procMaxMs = processMs;
    stats.procBlocks += taken;
}

bool countBatchEnd(LoopStats& stats, std::int64_t nowNanos)
{
    const double loopMs = static_cast<double>(nowNanos - stats.lastBatchEndNanos) / 1000000.0;
    stats.lastBatchEndNanos = nowNanos;
    ++stats.iter;
    stats.loopSumMs += loopMs;
    if (loopMs > stats.loopMaxMs)
        stats.loopMaxMs = loopMs;
    return stats.iter % perfLineInterval == 0;
}

std::size_t formatPerfLine(char* out, std::size_t capacity, const LoopStats& stats,
                           std::int64_t nowNanos, std::uint32_t outDepth)
{
    const double n = static_cast<double>(stats.procN);
    const double procAvg = stats.procN == 0 ? 0.0 : stats.procSumMs / n;
    const double loopAvg = stats.iter == 0 ? 0.0 : stats.loopSumMs / static_cast<double>(stats.iter);
    const double takeAvg = stats.procN == 0 ? 0.0 : static_cast<double>(stats.takenSum) / n;
    const double elapsedSeconds = static_cast<double>(nowNanos - stats.startNanos) / 1000000000.0;
    const double rate = elapsedSeconds > 0.0 ? static_cast<double>(stats.procBlocks) / elapsedSeconds : 0.0;

    // %g is the general notation with 6 significant digits.
    const int length = std::snprintf(out, capacity,
        "[TarvoPerf] iter=%llu procN=%llu procAvg=%gms procMax=%gms loopAvg=%gms loopMax=%gms"
        " idle=%llu outFull=%llu takeAvg=%g procBlocks=%llu rate=%gblk/s outDepth=%u\n",
        static_cast<unsigned long long>(stats.iter), static_cast<unsigned long long>(stats.procN),
        procAvg, stats.procMaxMs, loopAvg, stats.loopMaxMs,
        static_cast<unsigned long long>(stats.idle), static_cast<unsigned long long>(stats.outFull),
        takeAvg, static_cast<unsigned long long>(stats.procBlocks), rate, static_cast<unsigned>(outDepth));
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length) : capacity - 1;
}

void resetAfterPerfLine(LoopStats& stats)
{
    stats.procN = 0;
    stats.procSumMs = 0.0;
    stats.idle = 0;
    stats.outFull = 0;
    stats.takenSum = 0;
}

}  // namespace tarvo
