// The control block's rings between two real threads (run under TSan by
// ./dev.sh tsan): the refusing ring loses nothing and keeps the order; the
// overwriting ring never hands out a torn record, and what it loses it counts.
#include "protocol/control_access.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvo {
namespace {

constexpr std::uint32_t records = 200000;

// A record whose fields all say the same number.
ParameterRecord numbered(std::uint32_t n)
{
    ParameterRecord record;
    record.slot = n;
    record.index = n ^ 0x5a5a5a5au;
    record.value = static_cast<float>(n % 1000) / 1000.0f;
    record.block = n * 3;
    record.frame = n % 256;
    return record;
}

bool whole(const ParameterRecord& record)
{
    const std::uint32_t n = record.slot;
    return record.index == (n ^ 0x5a5a5a5au) && record.value == static_cast<float>(n % 1000) / 1000.0f &&
           record.block == n * 3 && record.frame == n % 256;
}

TEST(RecordRing, ARefusingRingCarriesEveryChangeInOrder)
{
    std::vector<std::uint8_t> block(controlBlockBytes);
    const RecordRing ring = changeRing(block.data());
    std::uint64_t refused = 0;
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < records;) {
            if (pushRecord(ring, numbered(n)))
                ++n;
            else
                ++refused;  // full: the engine would count it; here it tries again
        }
    });
    std::uint32_t expected = 0;
    while (expected < records) {
        std::uint32_t read = 0;
        const std::uint32_t waiting = recordsWaiting(ring, read);
        for (std::uint32_t k = 0; k < waiting; ++k) {
            const ParameterRecord record = loadRecord(ring, read + k);
            ASSERT_TRUE(whole(record));
            ASSERT_EQ(record.slot, expected);
            ++expected;
        }
        releaseRecords(ring, read + waiting);
    }
    producer.join();
    EXPECT_EQ(expected, records);
}

TEST(RecordRing, AnOverwritingRingNeverHandsOutATornRecordAndCountsWhatItLost)
{
    std::vector<std::uint8_t> block(controlBlockBytes);
    const RecordRing ring = valueRing(block.data());
    std::uint64_t overwritten = 0;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < records; ++n)
            overwritten += overwriteRecord(ring, numbered(n)) ? 1 : 0;
        done.store(true);
    });
    std::uint64_t lost = 0;
    std::uint64_t got = 0;
    std::int64_t last = -1;
    ParameterRecord record;
    for (;;) {
        const bool finished = done.load();
        while (takeRecord(ring, record, lost)) {
            ASSERT_TRUE(whole(record)) << "torn record " << record.slot;
            ASSERT_GT(static_cast<std::int64_t>(record.slot), last);
            last = record.slot;
            ++got;
        }
        if (finished)
            break;
    }
    producer.join();
    EXPECT_EQ(got + lost, records);
    EXPECT_EQ(last, static_cast<std::int64_t>(records) - 1);
    // (The producer's own count of records written over is an estimate: it
    // cannot see whether the consumer was taking one just then.)
    EXPECT_LE(overwritten, records);
}

}  // namespace
}  // namespace tarvo
