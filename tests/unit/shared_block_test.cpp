#include "bridge/shared_block.h"
#include "shm_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace {

using testing_support::ShmObject;

TEST(AttachSharedBlock, OpensOnlyAnExistingObjectOfFullSize)
{
    EXPECT_EQ(attachSharedBlock("tarvo_test_no_such_block"), nullptr);
    EXPECT_EQ(attachSharedBlock(""), nullptr);
    EXPECT_EQ(attachSharedBlock("a/b"), nullptr);

    // Windows sizes a mapping in whole pages, so a block one byte short still
    // has room for the view there; one page short has not, anywhere.
    ShmObject pageShort("tarvo_test_page_short", sharedBlockBytes - 4096);
    ASSERT_FALSE(pageShort.name.empty());
    EXPECT_EQ(attachSharedBlock(pageShort.name), nullptr);
#ifndef _WIN32
    ShmObject tooSmall("tarvo_test_small", sharedBlockBytes - 1);
    ASSERT_FALSE(tooSmall.name.empty());
    EXPECT_EQ(attachSharedBlock(tooSmall.name), nullptr);

    const std::string emptyName = "/tarvo_test_empty_" + std::to_string(currentProcessId());
    const int fd = shm_open(emptyName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(attachSharedBlock(emptyName.substr(1)), nullptr);
    shm_unlink(emptyName.c_str());
#endif

    ShmObject exact("tarvo_test_exact", sharedBlockBytes);
    ASSERT_FALSE(exact.name.empty());
    auto mapping = attachSharedBlock(exact.name);
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(mapping->view, nullptr);

    // A second view of the same object sees the first one's writes: it is the
    // shared object, not a private copy. (POSIX: with the slash written out.)
#ifdef _WIN32
    auto second = attachSharedBlock(exact.name);
#else
    auto second = attachSharedBlock("/" + exact.name);
#endif
    ASSERT_NE(second, nullptr);
    storeWord(mapping->view, HeaderWord::magic, blockMagic);
    outLeftSlot(mapping->view, 7)[255] = 0.5f;
    EXPECT_EQ(loadWord(second->view, HeaderWord::magic), blockMagic);
    EXPECT_EQ(std::memcmp(second->view, "\x54\x52\x58\x46", 4), 0);
    EXPECT_EQ(outLeftSlot(second->view, 7)[255], 0.5f);
    EXPECT_EQ(loadWord(static_cast<std::uint8_t*>(exact.mapping.view), HeaderWord::magic), blockMagic);
    detachSharedBlock(std::move(second));
    detachSharedBlock(std::move(mapping));
    detachSharedBlock(nullptr);  // nothing to release

    ShmObject larger("tarvo_test_larger", sharedBlockBytes + 4096);
    ASSERT_FALSE(larger.name.empty());
    auto largerMapping = attachSharedBlock(larger.name);
    EXPECT_NE(largerMapping, nullptr);
    detachSharedBlock(std::move(largerMapping));
}

TEST(SharedBlockLayout, AccessorsHitTheDocumentedOffsets)
{
    std::vector<std::uint32_t> words(sharedBlockBytes / 4, 0);
    auto* view = reinterpret_cast<std::uint8_t*>(words.data());

    const std::pair<HeaderWord, std::size_t> header[] = {
        {HeaderWord::magic, 0}, {HeaderWord::ready, 4}, {HeaderWord::sampleRate, 8},
        {HeaderWord::blockSize, 12}, {HeaderWord::running, 16}, {HeaderWord::heartbeat, 20},
        {HeaderWord::inWrite, 24}, {HeaderWord::inRead, 28}, {HeaderWord::inSlots, 32},
        {HeaderWord::outWrite, 36}, {HeaderWord::outRead, 40}, {HeaderWord::outSlots, 44},
        {HeaderWord::reportCount, 60}};
    for (const auto& [word, offset] : header) {
        storeWord(view, word, 0x01020304u + static_cast<std::uint32_t>(offset));
        EXPECT_EQ(words[offset / 4], 0x01020304u + offset) << offset;
    }

    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(inLeftSlot(view, 2)) - view, 72 + 1024 * 2);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(inRightSlot(view, 3)) - view, 4168 + 1024 * 3);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(outLeftSlot(view, 7)) - view, 8264 + 1024 * 7);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(outRightSlot(view, 5)) - view, 16456 + 1024 * 5);
}

TEST(RingArithmetic, HoldsAcrossTheWrap)
{
    // inWrite = 1, inRead = 2^32 - 1: two pending, in slots 3 and 0.
    EXPECT_EQ(ringFill(1u, 0xffffffffu), 2u);
    EXPECT_EQ(ringSlot(0xffffffffu, inputSlotCount), 3u);
    EXPECT_EQ(ringSlot(0xffffffffu + 1u, inputSlotCount), 0u);

    // Output: 8 written and unread leaves no room, across the wrap too.
    EXPECT_EQ(ringRoom(outputSlotCount, 0u, 8u), 0u);
    EXPECT_EQ(ringRoom(outputSlotCount, 0xfffffffcu, 4u), 0u);
    EXPECT_EQ(ringRoom(outputSlotCount, 0xfffffffcu, 0xfffffffeu), 6u);
    EXPECT_EQ(ringRoom(outputSlotCount, 5u, 5u), 8u);
    EXPECT_EQ(ringSlot(0xfffffff9u, outputSlotCount), 1u);
}

TEST(SharedBlockOrdering, CountersMoveByOneAndWrap)
{
    std::vector<std::uint32_t> words(sharedBlockBytes / 4, 0);
    auto* view = reinterpret_cast<std::uint8_t*>(words.data());

    storeWord(view, HeaderWord::outWrite, 0xffffffffu);
    publishOutputBlock(view);
    EXPECT_EQ(loadWord(view, HeaderWord::outWrite), 0u);
    publishOutputBlock(view);
    EXPECT_EQ(loadWord(view, HeaderWord::outWrite), 1u);

    storeWord(view, HeaderWord::inWrite, 9u);
    EXPECT_EQ(acquireInWrite(view), 9u);
    releaseInRead(view, 0u);
    EXPECT_EQ(loadWord(view, HeaderWord::inRead), 0u);
}

TEST(PostReport, WritesInOrderAndOverwritesAfterEightEntries)
{
    std::vector<std::uint32_t> words(sharedBlockBytes / 4, 0);
    auto* view = reinterpret_cast<std::uint8_t*>(words.data());
    storeWord(view, HeaderWord::reportCount, 0xfffffffeu);  // the count wraps too

    for (std::int32_t i = 0; i < 9; ++i)
        postReport(view, i, 100 + i);

    EXPECT_EQ(loadWord(view, HeaderWord::reportCount), 7u);
    // Entry positions follow reportCount & 7: the first went to 6, the ninth
    // to 6 again, replacing it.
    const ReportEntry ninth = readReportEntry(view, 0xfffffffeu);
    EXPECT_EQ(ninth.code, 8);
    EXPECT_EQ(ninth.value, 108);
    for (std::uint32_t k = 1; k < 8; ++k) {
        const ReportEntry entry = readReportEntry(view, 0xfffffffeu + k);
        EXPECT_EQ(entry.code, static_cast<std::int32_t>(k));
        EXPECT_EQ(entry.value, 100 + static_cast<std::int32_t>(k));
    }
    // Raw layout: int32 code then int32 value, little-endian, at 24840 + 8·e.
    std::int32_t raw[2];
    std::memcpy(raw, view + 24840 + 8 * 6, sizeof raw);
    EXPECT_EQ(raw[0], 8);
    EXPECT_EQ(raw[1], 108);

    postReport(view, progressCode, -5);
    EXPECT_EQ(readReportEntry(view, 7).code, -2);
    EXPECT_EQ(readReportEntry(view, 7).value, -5);
}

}  // namespace
}  // namespace tarvo
