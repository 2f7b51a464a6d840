// Layout of the shared audio block, shared word for word by the bridge and the
// engine-side client so that the two cannot drift apart. Plain constants only:
// no JUCE, no system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

constexpr std::size_t sharedBlockBytes = 24904;
constexpr std::uint32_t blockMagic = 0x46585254u;  // "TRXF" in memory

constexpr std::uint32_t slotFrames = 256;
constexpr std::uint32_t inputSlotCount = 4;
constexpr std::uint32_t outputSlotCount = 8;
constexpr std::uint32_t reportSlotCount = 8;

// Header words, by index; each 32-bit, little-endian, at 4 × index.
enum class HeaderWord : std::uint32_t {
    magic = 0,        // engine: blockMagic once initialised
    ready = 1,        // bridge: 1 while serving
    sampleRate = 2,   // engine: requested rate, 0 = the job's
    blockSize = 3,    // engine: requested frames per block, 0 = the job's
    running = 4,      // engine: 0 asks the bridge to stop
    heartbeat = 5,    // bridge (heartbeat thread)
    inWrite = 6,      // engine
    inRead = 7,       // bridge
    inSlots = 8,      // engine: must be 4
    outWrite = 9,     // bridge
    outRead = 10,     // engine
    outSlots = 11,    // engine: must be 8
    reportCount = 15, // bridge
};
constexpr std::size_t headerWordCount = 18;

constexpr std::size_t slotBytes = slotFrames * sizeof(float);
constexpr std::size_t inLeftOffset = headerWordCount * 4;                       // 72
constexpr std::size_t inRightOffset = inLeftOffset + inputSlotCount * slotBytes;   // 4168
constexpr std::size_t outLeftOffset = inRightOffset + inputSlotCount * slotBytes;  // 8264
constexpr std::size_t outRightOffset = outLeftOffset + outputSlotCount * slotBytes; // 16456
constexpr std::size_t reservedTailOffset = outRightOffset + outputSlotCount * slotBytes; // 24648
constexpr std::size_t reportRingOffset = reservedTailOffset + 192;              // 24840
constexpr std::size_t reportEntryBytes = 8;

constexpr std::int32_t progressCode = -2;

static_assert(inRightOffset == 4168 && outLeftOffset == 8264 && outRightOffset == 16456);
static_assert(reportRingOffset == 24840);
static_assert(reportRingOffset + reportSlotCount * reportEntryBytes == sharedBlockBytes);

struct ReportEntry {
    std::int32_t code = 0;   // slot index of a latency entry, or progressCode
    std::int32_t value = 0;  // latency in samples, or frames processed (low 32 bits)
};

// Counters wrap modulo 2^32; capacities are powers of two dividing 2^32, so
// the wrap changes neither the slot nor the fill.
constexpr std::uint32_t ringSlot(std::uint32_t counter, std::uint32_t capacity)
{
    return counter & (capacity - 1);
}

constexpr std::uint32_t ringFill(std::uint32_t writeCounter, std::uint32_t readCounter)
{
    return writeCounter - readCounter;
}

// Output blocks the bridge may still write: capacity + read − write.
constexpr std::uint32_t ringRoom(std::uint32_t capacity, std::uint32_t readCounter, std::uint32_t writeCounter)
{
    return capacity + readCounter - writeCounter;
}

}  // namespace tarvo
