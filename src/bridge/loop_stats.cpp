/*
 * Gathers the loop's timings in a plain struct and turns them into one line of text. A reset sets
 * the starting times, each process call and each batch end then add to the sums, and when a batch
 * end returns true the caller formats the line and afterwards clears the short-span fields.
 * Nothing here locks, so one thread at a time may use a given struct.
 */
#include "bridge/loop_stats.h"

#include <charconv>

namespace tarvo {

void resetLoopStats(LoopStats& stats, std::int64_t nowNanos)
{
    stats = LoopStats{};
    stats.startNanos = nowNanos;
    // The first batch has no predecessor, so its loop time is measured from the reset.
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
    // Measured from one batch end to the next, so time spent waiting between batches is included.
    const double loopMs = static_cast<double>(nowNanos - stats.lastBatchEndNanos) / 1000000.0;
    stats.lastBatchEndNanos = nowNanos;
    ++stats.iter;
    stats.loopSumMs += loopMs;
    if (loopMs > stats.loopMaxMs)
        stats.loopMaxMs = loopMs;
    return stats.iter % perfLineInterval == 0;
}

namespace {

// Appends into a fixed buffer; silently stops at its end.
struct LineWriter {
    // `length + 1 < capacity` keeps one byte free for the terminator: a capacity of 8 takes at
    // most 7 characters.
    char* out;
    std::size_t capacity;
    std::size_t length = 0;

    void text(const char* piece)
    {
        while (*piece != '\0' && length + 1 < capacity)
            out[length++] = *piece++;
    }

    void count(std::uint64_t value)
    {
        // The largest 64-bit count has 20 digits, which leaves room for the terminator.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        *end = '\0';
        text(digits);
    }

    // General notation, 6 significant digits, whatever locale a plug-in may
    // have set: std::to_chars never uses a decimal comma.
    void real(double value)
    {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits - 1, value, std::chars_format::general, 6).ptr;
        *end = '\0';
        text(digits);
    }
};

}  // namespace

std::size_t formatPerfLine(char* out, std::size_t capacity, const LoopStats& stats,
                           std::int64_t nowNanos, std::uint32_t outDepth)
{
    const double n = static_cast<double>(stats.procN);
    const double procAvg = stats.procN == 0 ? 0.0 : stats.procSumMs / n;
    // Averaged over the whole run, unlike procAvg, so the two figures in one line cover different
    // spans.
    const double loopAvg = stats.iter == 0 ? 0.0 : stats.loopSumMs / static_cast<double>(stats.iter);
    const double takeAvg = stats.procN == 0 ? 0.0 : static_cast<double>(stats.takenSum) / n;
    const double elapsedSeconds = static_cast<double>(nowNanos - stats.startNanos) / 1000000000.0;
    // Blocks and start time both run from the reset: 500 blocks in 2 s give 250.
    const double rate = elapsedSeconds > 0.0 ? static_cast<double>(stats.procBlocks) / elapsedSeconds : 0.0;

    // Must come before the terminator is written, which needs at least one byte.
    if (capacity == 0)
        return 0;
    LineWriter line{out, capacity};
    line.text("[TarvoPerf] iter=");
    line.count(stats.iter);
    line.text(" procN=");
    line.count(stats.procN);
    line.text(" procAvg=");
    line.real(procAvg);
    line.text("ms procMax=");
    line.real(stats.procMaxMs);
    line.text("ms loopAvg=");
    line.real(loopAvg);
    line.text("ms loopMax=");
    line.real(stats.loopMaxMs);
    line.text("ms idle=");
    line.count(stats.idle);
    line.text(" outFull=");
    line.count(stats.outFull);
    line.text(" takeAvg=");
    line.real(takeAvg);
    line.text(" procBlocks=");
    line.count(stats.procBlocks);
    line.text(" rate=");
    line.real(rate);
    line.text("blk/s outDepth=");
    line.count(outDepth);
    line.text("\n");
    out[line.length] = '\0';
    return line.length;
}

void resetAfterPerfLine(LoopStats& stats)
{
    // The call count and the sums divided by it are cleared together, or the next averages would
    // mix two spans.
    stats.procN = 0;
    stats.procSumMs = 0.0;
    stats.idle = 0;
    stats.outFull = 0;
    stats.takenSum = 0;
}

}  // namespace tarvo
