// The bridge's lines that the engine acts on: every writer's line read back
// by its reader, edge values included, and near misses refused.
#include "protocol/bridge_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// The match is exact: a trailing space, a missing letter or a member prefix in front is enough to
// refuse the line. A group member's ready line therefore has to lose its prefix through
// readMemberLine before it is tested.
TEST(BridgeLines, TheReadyLineIsExactlyTheWritersText)
{
    EXPECT_TRUE(lines::isBridgeReady(lines::bridgeReady));
    // The check above would hold for whatever text the constant had; this one pins the text
    // itself.
    EXPECT_EQ(std::string(lines::bridgeReady), "[TarvoLoop] ready");
    for (const char* other : {"[TarvoLoop] ready ", "[TarvoLoop] read", "[member 1] [TarvoLoop] ready", ""})
        EXPECT_FALSE(lines::isBridgeReady(other)) << other;
}

TEST(BridgeLines, LatencyShiftsComeBackAsWritten)
{
    // The values stand in the order slot, from, to, chainLatency, atFrame. The third row puts the
    // last four at the limits of their types, so a reader that went through a narrower or wrongly
    // signed type would change a value.
    const std::vector<lines::LatencyShift> shifts = {
        {0, 0, 0, 0, 0},
        {3, 64, 128, 192, 48000},
        {255, INT32_MAX, INT32_MIN, INT64_MAX, UINT64_MAX},
        {1, -1, 7, -5, (std::uint64_t{1} << 32) + 17},  // counters past 2^32
    };
    for (const lines::LatencyShift& shift : shifts) {
        char line[160];
        const std::size_t length = lines::formatLatencyShift(line, sizeof line, shift);
        ASSERT_GT(length, 0u);
        // Only the returned length is read back, which tests the count along with the text: one
        // character too few would turn a frame of 48000 into 4800 and still look like a valid
        // line.
        const std::optional<lines::LatencyShift> read = lines::readLatencyShift(std::string(line, length));
        ASSERT_TRUE(read.has_value()) << line;
        EXPECT_EQ(read->slot, shift.slot);
        EXPECT_EQ(read->from, shift.from);
        EXPECT_EQ(read->to, shift.to);
        EXPECT_EQ(read->chainLatency, shift.chainLatency);
        EXPECT_EQ(read->atFrame, shift.atFrame);
    }
    char small[20];
    // The words "[TarvoLoop] latency changed" alone take 27 characters, so 20 bytes cannot hold
    // the line. The writer answers 0 instead of a shortened length, because a line cut inside its
    // last number could be read as a different number.
    EXPECT_EQ(lines::formatLatencyShift(small, sizeof small, shifts[1]), 0u) << "a cut line is not written";
}

TEST(BridgeLines, TheGroupsReadyLineComesBackAsWritten)
{
    // The third group has 2^32 + 1 members, which would come back as 1 if the count passed through
    // 32 bits. Its thread count is the largest accepted; one more is refused in
    // NearMissesAreNotRead.
    for (const lines::GroupReady ready : {lines::GroupReady{1, 0, 1}, lines::GroupReady{256, 255, 64},
                                          lines::GroupReady{(std::size_t{1} << 32) + 1, 3, UINT32_MAX}}) {
        const std::optional<lines::GroupReady> read = lines::readGroupReady(lines::formatGroupReady(ready));
        ASSERT_TRUE(read.has_value()) << lines::formatGroupReady(ready);
        EXPECT_EQ(read->members, ready.members);
        EXPECT_EQ(read->serving, ready.serving);
        EXPECT_EQ(read->threads, ready.threads);
    }
    EXPECT_EQ(lines::formatGroupReady({8, 7, 2}), "[TarvoGroup] ready members=8 serving=7 threads=2");
}

TEST(BridgeLines, MemberLinesAndTheCrashedMemberComeBackAsWritten)
{
    // These numbers cross each change in digit count, and 999 is the largest member that is read:
    // 0 and 1000 are refused further down.
    for (const std::uint32_t member : {1u, 9u, 10u, 255u, 256u, 999u}) {
        std::string rest;
        const std::optional<std::uint32_t> read =
            lines::readMemberLine(lines::memberPrefix(member) + "[TarvoLoop] ready", rest);
        ASSERT_TRUE(read.has_value()) << member;
        EXPECT_EQ(*read, member);
        EXPECT_EQ(rest, "[TarvoLoop] ready");

        char line[64];
        const std::size_t length = lines::formatCrashedMember(line, member);
        ASSERT_EQ(line[length - 1], '\n');
        // The writer's length includes the line feed, while the reader expects the line without
        // it, hence one character less.
        EXPECT_EQ(lines::readCrashedMember(std::string(line, length - 1)), member);
    }
    char line[64];
    EXPECT_EQ(std::string(line, lines::formatCrashedMember(line, 3)), "[TarvoGroup] crashed serving member 3\n");
    EXPECT_EQ(lines::memberPrefix(3), "[member 3] ");
}

TEST(BridgeLines, WineLinesComeBackAsWritten)
{
    // Each code has its top bit set, so the reader has to cover the full unsigned 32-bit range; a
    // signed 32-bit parse would overflow.
    for (const std::uint32_t code : {0xc0000005u, 0xc0000094u, 0xffffffffu, 0xc0000000u}) {
        // The program path holds a space and backslashes, so the code cannot be found by counting
        // words from the start of the line.
        const std::string line = lines::formatWineException("Z:\\a b\\tarvo_bridge.exe", code);
        EXPECT_TRUE(lines::isWineLine(line));
        EXPECT_EQ(lines::readWineException(line), code) << line;
    }
    EXPECT_EQ(lines::formatWineException("p.exe", 0xc0000005u), "[TarvoWine] p.exe ended with exception 0xc0000005");
    EXPECT_TRUE(lines::isWineStartFailure(lines::formatWineLine("cannot start p.exe (error 2)")));
    // Both kinds of line carry the Wine prefix, so the start failure has to be told apart by the
    // words after it.
    EXPECT_FALSE(lines::isWineStartFailure(lines::formatWineLine("p.exe ended with exception 0xc0000005")));
}

// Lines that look like ours but are not: each reader refuses them.
TEST(BridgeLines, NearMissesAreNotRead)
{
    // Two of these differ from a valid line only in size: 2147483648 is one past the largest
    // signed 32-bit value, and 18446744073709551616 is 2^64, one past the largest frame number.
    // They must be refused, not wrapped or clamped.
    const std::vector<std::string> latency = {
        "[TarvoLoop] latency changed slot=1 from=2 to=3 latency=4",           // a field short
        "[TarvoLoop] latency changed slot=1 from=2 to=3 latency=4 at=5 x=6",  // a field more
        "[TarvoLoop] latency changed slot=1 from=2 to=3 latency=4 at=5 ",     // a trailing space
        "[TarvoLoop] latency changed slot=-1 from=2 to=3 latency=4 at=5",     // a negative slot
        "[TarvoLoop] latency changed slot=1 from=2147483648 to=3 latency=4 at=5",
        "[TarvoLoop] latency changed slot=1 from=2 to=3 latency=4 at=18446744073709551616",
        "[TarvoLoop] latency changed slot=1 from=2 to=3 latency=4 at=5x",
        "[TarvoLoop] latency changed from=2 slot=1 to=3 latency=4 at=5",      // out of order
        "[member 1] [TarvoLoop] latency changed slot=1 from=2 to=3 latency=4 at=5",
    };
    for (const std::string& line : latency)
        EXPECT_FALSE(lines::readLatencyShift(line).has_value()) << line;

    // The third line asks for 2^32 threads, one more than fits; the last has a field name with no
    // digits after it.
    for (const std::string line : {"[TarvoGroup] ready", "[TarvoGroup] ready members=1 serving=1",
                                   "[TarvoGroup] ready members=1 serving=1 threads=4294967296",
                                   "[TarvoGroup] ready members= serving=1 threads=1"})
        EXPECT_FALSE(lines::readGroupReady(line).has_value()) << line;

    for (const std::string line : {"[member 0] x", "[member 1000] x", "[member ] x", "[member 1]x", "[member a] x",
                                   "[member -1] x", "member 1] x"}) {
        // A refused line must leave the caller's text as it was, so the reader may write to it
        // only after the whole prefix has matched.
        std::string rest = "untouched";
        EXPECT_FALSE(lines::readMemberLine(line, rest).has_value()) << line;
        EXPECT_EQ(rest, "untouched");
    }
    for (const std::string line : {"[TarvoGroup] crashed serving member ", "[TarvoGroup] crashed serving member 0",
                                   "[TarvoGroup] crashed serving member 1000", "[TarvoGroup] crashed serving member 2 "})
        EXPECT_FALSE(lines::readCrashedMember(line).has_value()) << line;

    // In turn these have no digits, a letter that is not hexadecimal, nine digits and so more than
    // 32 bits, and no Wine prefix.
    for (const std::string line : {"[TarvoWine] p.exe ended with exception 0x", "[TarvoWine] p.exe ended with exception 0xc000000g",
                                   "[TarvoWine] p.exe ended with exception 0x1c0000005", "p.exe ended with exception 0xc0000005"})
        EXPECT_FALSE(lines::readWineException(line).has_value()) << line;
}

}  // namespace
}  // namespace tarvo
