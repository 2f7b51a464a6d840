/*
 * Checks the text of the bridge's performance line against statistics with known contents. The
 * statistics start from resetLoopStats() at time 0 and are then filled through the counting calls
 * or by setting single fields. formatPerfLine() turns them into text, which the tests compare as a
 * whole, field by field with printf's %g, under a locale with a decimal comma, and in a buffer
 * that is too short. Times go in as integer nanoseconds and come out as milliseconds.
 */
#include "bridge/loop_stats.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace tarvo {
namespace {

// The string is built from the returned length, so a wrong length shows up as a wrong text.
std::string lineOf(const LoopStats& stats, std::int64_t now, std::uint32_t depth)
{
    char line[512];
    const std::size_t length = formatPerfLine(line, sizeof line, stats, now, depth);
    return std::string(line, length);
}

// Gives 100 rounds of one process call each, with 4 blocks a call, so average and maximum are both
// the value passed in.
LoopStats statsWith(double procMs, double loopMs)
{
    LoopStats stats;
    resetLoopStats(stats, 0);
    for (int i = 0; i < 100; ++i) {
        countProcessCall(stats, 0, static_cast<std::int64_t>(procMs * 1e6), 4);
        // Each end lies loopMs after the one before, and the first is measured from the reset at
        // 0. For 3.0 the ends are 3, 6, 9 ms and so on.
        countBatchEnd(stats, static_cast<std::int64_t>(loopMs * 1e6) * (i + 1));
    }
    return stats;
}

TEST(PerformanceLine, HasEveryPieceInOrder)
{
    LoopStats stats = statsWith(2.5, 3.0);
    stats.idle = 7;
    stats.outFull = 2;
    // 100 calls of 4 blocks make procBlocks=400, and 400 blocks in the 2 s since the reset make
    // 200blk/s.
    EXPECT_EQ(lineOf(stats, 2'000'000'000, 5),
              "[TarvoPerf] iter=100 procN=100 procAvg=2.5ms procMax=2.5ms loopAvg=3ms loopMax=3ms idle=7 outFull=2 "
              "takeAvg=4 procBlocks=400 rate=200blk/s outDepth=5\n");
}

TEST(PerformanceLine, PrintsRealsLikeGeneralNotationWithSixDigits)
{
    struct Case {
        double value;
        const char* text;
    };
    // The values sit around the points where the notation changes: 0.0001 is still written out
    // while 0.0000123 takes an exponent, and 123456.7 rounds to six digits while 1234567 takes an
    // exponent.
    for (const Case& c : {Case{0.0, "0"}, Case{2.5, "2.5"}, Case{0.0000123, "1.23e-05"}, Case{0.0001, "0.0001"},
                          Case{123456.7, "123457"}, Case{1234567.0, "1.23457e+06"}, Case{1.0 / 3.0, "0.333333"}}) {
        LoopStats stats;
        resetLoopStats(stats, 0);
        stats.procMaxMs = c.value;
        const std::string line = lineOf(stats, 0, 0);
        // The leading space and the closing "ms " pin the whole number; without them 2.5 would
        // also be found in 12.5.
        EXPECT_NE(line.find(std::string(" procMax=") + c.text + "ms "), std::string::npos) << line;
    }
    // Any value: the same text as printf's %g in the C locale.
    std::mt19937_64 random(7);
    // Drawing the exponent, not the value, spreads the samples evenly over all magnitudes from
    // 1e-12 to 1e12.
    std::uniform_real_distribution<double> exponent(-12.0, 12.0);
    for (int i = 0; i < 2000; ++i) {
        LoopStats stats;
        resetLoopStats(stats, 0);
        stats.loopMaxMs = std::pow(10.0, exponent(random));
        char expected[64];
        std::snprintf(expected, sizeof expected, " loopMax=%gms ", stats.loopMaxMs);
        ASSERT_NE(lineOf(stats, 0, 0).find(expected), std::string::npos) << expected;
    }
}

#ifndef _WIN32
// A plug-in may switch LC_NUMERIC to a locale with a decimal comma; the line
// keeps its point. The locale is compiled for the test with localedef.
TEST(PerformanceLine, IgnoresTheNumericLocale)
{
    const std::filesystem::path locales = std::filesystem::temp_directory_path() / "tarvo_test_locales";
    std::filesystem::create_directories(locales);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "localedef needs Debian's locales package";
    setenv("LOCPATH", locales.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char probe[16];
    // Proves that the comma is in force; otherwise the checks below would pass without testing
    // anything.
    std::snprintf(probe, sizeof probe, "%g", 1.5);
    EXPECT_STREQ(probe, "1,5") << "the locale should have a decimal comma";

    const std::string line = lineOf(statsWith(1.29, 1.5), 1'000'000'000, 0);
    // The locale belongs to the whole process, so it is put back before the checks; other tests'
    // snprintf calls rely on the point.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(locales);
    EXPECT_NE(line.find("procAvg=1.29ms"), std::string::npos) << line;
    EXPECT_NE(line.find("loopAvg=1.5ms"), std::string::npos) << line;
    EXPECT_EQ(line.find(','), std::string::npos) << line;
}
#endif

TEST(PerformanceLine, StopsAtTheBufferEnd)
{
    char small[20];
    const std::size_t length = formatPerfLine(small, sizeof small, statsWith(1.0, 1.0), 1, 0);
    // The result is the number of characters written, not the number needed as with snprintf. Of
    // 20 bytes 19 are text, which cuts iter=100 after "10".
    EXPECT_EQ(length, sizeof small - 1);
    EXPECT_EQ(std::string(small, length), "[TarvoPerf] iter=10");
}

}  // namespace
}  // namespace tarvo
