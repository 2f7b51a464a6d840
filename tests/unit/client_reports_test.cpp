// The engine side's report cursor against a block in plain memory, with the
// bridge's own postReport writing the entries.
#include "bridge/shared_block.h"
#include "client/tarvo_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

struct MemoryBlock {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(sharedBlockBytes / 4, 0);
    client::EngineBlock block;
    MemoryBlock() { block.view = reinterpret_cast<std::uint8_t*>(words.data()); }
    void post(std::int32_t value) { postReport(block.view, progressCode, value); }
};

std::vector<std::int32_t> readAll(const client::EngineBlock& block, client::ReportCursor& cursor)
{
    std::vector<std::int32_t> values;
    ReportEntry entry;
    while (client::nextReport(block, cursor, entry))
        values.push_back(entry.value);
    return values;
}

TEST(ReportCursor, ReadsEveryEntryOfAReaderThatKeepsUp)
{
    MemoryBlock memory;
    client::ReportCursor cursor;
    for (int i = 1; i <= 7; ++i)
        memory.post(i);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cursor.lost, 0u);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{}));
}

// Exactly 8 behind, the oldest entry's slot is the one the bridge writes
// next, possibly at this moment: it counts as lost, never as read.
TEST(ReportCursor, EightBehindCountsTheOldestAsLost)
{
    MemoryBlock memory;
    client::ReportCursor cursor;
    for (int i = 1; i <= 8; ++i)
        memory.post(i);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cursor.lost, 1u);
}

TEST(ReportCursor, FarBehindSkipsToTheNewestSafeEntriesAcrossTheWrap)
{
    MemoryBlock memory;
    memory.words[static_cast<std::size_t>(HeaderWord::reportCount)] = 0xfffffffau;
    client::ReportCursor cursor{0xfffffffau, 0};
    for (int i = 1; i <= 20; ++i)
        memory.post(i);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(cursor.lost, 13u);
    EXPECT_EQ(cursor.next, 0xfffffffau + 20u);
}

}  // namespace
}  // namespace tarvo
