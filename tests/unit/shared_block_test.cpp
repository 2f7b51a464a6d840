/*
 * Checks the shared block on two levels: named mappings made, opened, moved and removed through
 * the operating system, and the layout, ring counters and report entries inside a block. The
 * mapping tests use real named objects, with the process id in the names they create. The other
 * tests need no such object: a zeroed vector of words serves as the block, and the accessors work
 * on a byte pointer into it. Offsets are written out as numbers, so a layout change fails here
 * even when a reader and its writer move together.
 */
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

// True only when the call succeeds and leaves a view. The mapping closes again on return, and
// since it was only opened, the name stays for its maker.
bool opens(const std::string& name)
{
    NamedMapping mapping;
    return openMapping(mapping, name, sharedBlockBytes) && mapping.view != nullptr;
}

TEST(NamedMapping, OpensOnlyAnExistingObjectOfFullSize)
{
    EXPECT_FALSE(opens("tarvo_test_no_such_block"));
    EXPECT_FALSE(opens(""));
    EXPECT_FALSE(opens("a/b"));

    // Windows sizes a mapping in whole pages, so a block one byte short still
    // has room for the view there; one page short has not, anywhere.
    ShmObject pageShort("tarvo_test_page_short", sharedBlockBytes - 4096);
    // A failed creation empties the fixture's name, and an empty name is refused too, so without
    // this check the next line could pass without testing any size.
    ASSERT_FALSE(pageShort.name.empty());
    EXPECT_FALSE(opens(pageShort.name));
#ifndef _WIN32
    // POSIX keeps an object's length to the byte, so here a single missing byte has to be refused.
    ShmObject tooSmall("tarvo_test_small", sharedBlockBytes - 1);
    ASSERT_FALSE(tooSmall.name.empty());
    EXPECT_FALSE(opens(tooSmall.name));

    // shm_open alone makes an object of length zero, which is what an opener meets between its
    // creation and its sizing.
    const std::string emptyName = "/tarvo_test_empty_" + std::to_string(currentProcessId());
    const int fd = shm_open(emptyName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // Passed without the slash. No fixture owns this object, so it is unlinked by hand, after the
    // check.
    EXPECT_FALSE(opens(emptyName.substr(1)));
    shm_unlink(emptyName.c_str());
#endif

    ShmObject exact("tarvo_test_exact", sharedBlockBytes);
    ASSERT_FALSE(exact.name.empty());
    NamedMapping mapping;
    ASSERT_TRUE(openMapping(mapping, exact.name, sharedBlockBytes));
    ASSERT_NE(mapping.view, nullptr);
    EXPECT_FALSE(mapping.madeHere);

    // A second view of the same object sees the first one's writes: it is the
    // shared object, not a private copy. (POSIX: with the slash written out.)
    NamedMapping second;
#ifdef _WIN32
    ASSERT_TRUE(openMapping(second, exact.name, sharedBlockBytes));
#else
    ASSERT_TRUE(openMapping(second, "/" + exact.name, sharedBlockBytes));
#endif
    storeWord(mapping.view, HeaderWord::magic, blockMagic);
    // The last sample of the last left slot: 8264 + 1024 * 7 + 4 * 255 = 16452, right before the
    // right channel at 16456.
    outLeftSlot(mapping.view, 7)[255] = 0.5f;
    EXPECT_EQ(loadWord(second.view, HeaderWord::magic), blockMagic);
    // Looks at the raw bytes, because loadWord would undo any byte order that storeWord had used.
    EXPECT_EQ(std::memcmp(second.view, "\x54\x52\x58\x46", 4), 0);
    EXPECT_EQ(outLeftSlot(second.view, 7)[255], 0.5f);
    EXPECT_EQ(loadWord(exact.mapping.view, HeaderWord::magic), blockMagic);
    closeMapping(second);
    closeMapping(second);  // nothing left to release
    EXPECT_EQ(second.view, nullptr);

    // The size asked for is a minimum, not an exact match.
    ShmObject larger("tarvo_test_larger", sharedBlockBytes + 4096);
    ASSERT_FALSE(larger.name.empty());
    EXPECT_TRUE(opens(larger.name));
}

// The owner removes a name it made, once, whoever holds it last; a name it
// only opened stays for its maker.
TEST(NamedMapping, RemovesOnlyTheNameItMadeAndOnlyOnce)
{
    const std::string name = "tarvo_test_owner_" + std::to_string(currentProcessId());
    removeNamedMapping(name);
    {
        NamedMapping made;
        ASSERT_TRUE(createMapping(made, name, 4096));
        EXPECT_TRUE(made.madeHere);
        NamedMapping clash;
        EXPECT_FALSE(createMapping(clash, name, 4096)) << "an existing name is never opened as new";
        EXPECT_EQ(clash.view, nullptr);
        // The refused record holds no name, so its end removes nothing; the end of made then takes
        // the name away.
        EXPECT_TRUE(clash.name.empty());
    }
    NamedMapping reader;
    EXPECT_FALSE(openMapping(reader, name, 4096)) << "gone with its maker";

    NamedMapping first;
    ASSERT_TRUE(createMapping(first, name, 4096));
    // The duty to remove the name moves along with the view, so exactly one record holds it.
    NamedMapping moved(std::move(first));
    EXPECT_EQ(first.view, nullptr);
    EXPECT_FALSE(first.madeHere);
    {
        NamedMapping opened;
        ASSERT_TRUE(openMapping(opened, name, 4096));
        EXPECT_FALSE(opened.madeHere);
        storeWord(opened.view, HeaderWord::magic, 7);
    }
    closeMapping(first);  // moved from: holds nothing, removes nothing
    ASSERT_TRUE(openMapping(reader, name, 4096)) << "an opener and a moved-from record leave the name";
    // The 7 stored through the closed opener is still there, so the name leads to the same object
    // and not to a new one.
    EXPECT_EQ(loadWord(reader.view, HeaderWord::magic), 7u);
    // The reader closes before the owner, because on Windows the name lives until its last handle
    // is gone.
    closeMapping(reader);
    closeMapping(moved);
    EXPECT_FALSE(openMapping(reader, name, 4096)) << "gone with the record it moved to";
}

TEST(SharedBlockLayout, AccessorsHitTheDocumentedOffsets)
{
    // Words rather than bytes, so that the storage is aligned for the 32-bit header words and the
    // float samples.
    std::vector<std::uint32_t> words(sharedBlockBytes / 4, 0);
    auto* view = reinterpret_cast<std::uint8_t*>(words.data());

    const std::pair<HeaderWord, std::size_t> header[] = {
        {HeaderWord::magic, 0}, {HeaderWord::ready, 4}, {HeaderWord::sampleRate, 8},
        {HeaderWord::blockSize, 12}, {HeaderWord::running, 16}, {HeaderWord::heartbeat, 20},
        {HeaderWord::inWrite, 24}, {HeaderWord::inRead, 28}, {HeaderWord::inSlots, 32},
        {HeaderWord::outWrite, 36}, {HeaderWord::outRead, 40}, {HeaderWord::outSlots, 44},
        {HeaderWord::reportCount, 60}};
    for (const auto& [word, offset] : header) {
        // The value depends on the offset, so a word that lands in another's place shows:
        // reportCount must leave 0x01020304 + 60 = 0x01020340 in words[15].
        storeWord(view, word, 0x01020304u + static_cast<std::uint32_t>(offset));
        EXPECT_EQ(words[offset / 4], 0x01020304u + offset) << offset;
    }

    // A slot is 1024 bytes, or 256 floats. Four input slots fill the 4096 bytes from 72 to 4168,
    // and eight output slots the 8192 from 8264 to 16456.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(inLeftSlot(view, 2)) - view, 72 + 1024 * 2);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(inRightSlot(view, 3)) - view, 4168 + 1024 * 3);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(outLeftSlot(view, 7)) - view, 8264 + 1024 * 7);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(outRightSlot(view, 5)) - view, 16456 + 1024 * 5);
}

TEST(RingArithmetic, HoldsAcrossTheWrap)
{
    // inWrite = 1, inRead = 2^32 - 1: two pending, in slots 3 and 0.
    EXPECT_EQ(ringFill(1u, 0xffffffffu), 2u);
    // The slot counts divide 2^32, so the slots follow on without a jump when the counter wraps.
    EXPECT_EQ(ringSlot(0xffffffffu, inputSlotCount), 3u);
    EXPECT_EQ(ringSlot(0xffffffffu + 1u, inputSlotCount), 0u);

    // Output: 8 written and unread leaves no room, across the wrap too.
    EXPECT_EQ(ringRoom(outputSlotCount, 0u, 8u), 0u);
    // The read counter comes before the write counter: 4 - 0xfffffffc is 8 modulo 2^32, a full
    // ring. On the next line the difference is 2, which leaves 6.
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

    // Nine posts from 0xfffffffe: the sum is 7 modulo 2^32.
    EXPECT_EQ(loadWord(view, HeaderWord::reportCount), 7u);
    // Entry positions follow reportCount & 7: the first went to 6, the ninth
    // to 6 again, replacing it.
    const ReportEntry ninth = readReportEntry(view, 0xfffffffeu);
    EXPECT_EQ(ninth.code, 8);
    EXPECT_EQ(ninth.value, 108);
    // Posts 1 to 7 went to positions 7 and 0 to 5, which the ninth did not touch.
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

    // The count stands at 7, so this entry replaces the one at position 7. Code and value both
    // keep their sign.
    postReport(view, progressCode, -5);
    EXPECT_EQ(readReportEntry(view, 7).code, -2);
    EXPECT_EQ(readReportEntry(view, 7).value, -5);
}

}  // namespace
}  // namespace tarvo
