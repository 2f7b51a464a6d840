/// @file
/// Layout of the shared audio block, shared word for word by the bridge and the
/// engine-side client so that the two cannot drift apart. Plain constants only:
/// no JUCE, no system header.
#pragma once

#include <cstddef>
#include <cstdint>

/// Everything of tarvo_bridge that an engine can include: the protocol's
/// block layouts and the accessors both sides share (here), the client
/// library (tarvo::client) and the bridge's standard-error lines
/// (tarvo::lines).
namespace tarvo {

/// Size of the shared audio block, in bytes; the engine creates it exactly
/// this large.
constexpr std::size_t sharedBlockBytes = 24904;
/// What HeaderWord::magic holds once the engine has initialised the block
/// ("TRXF" in memory).
constexpr std::uint32_t blockMagic = 0x46585254u;

/// Frames one ring slot holds: the largest block size.
constexpr std::uint32_t slotFrames = 256;
/// Slots of the input ring (engine → bridge).
constexpr std::uint32_t inputSlotCount = 4;
/// Slots of the output ring (bridge → engine).
constexpr std::uint32_t outputSlotCount = 8;
/// Entries of the report ring (bridge → engine).
constexpr std::uint32_t reportSlotCount = 8;

/// Header words, by index; each 32-bit, little-endian, at 4 × index. Each has
/// one writer, named first; read and write them with loadWord and storeWord
/// (word_access.h). The words not listed are reserved: an engine leaves them
/// 0.
enum class HeaderWord : std::uint32_t {
    magic = 0,        ///< Engine: blockMagic once initialised, written last.
    ready = 1,        ///< Bridge: 1 while serving.
    sampleRate = 2,   ///< Engine: requested rate, 0 = the job's.
    blockSize = 3,    ///< Engine: requested frames per block, 0 = the job's.
    running = 4,      ///< Engine: 0 asks the bridge to stop.
    heartbeat = 5,    ///< Bridge (heartbeat thread): one more about every 100 ms.
    inWrite = 6,      ///< Engine: input blocks posted.
    inRead = 7,       ///< Bridge: input blocks taken.
    inSlots = 8,      ///< Engine: must be 4 (inputSlotCount).
    outWrite = 9,     ///< Bridge: output blocks written.
    outRead = 10,     ///< Engine: output blocks taken.
    outSlots = 11,    ///< Engine: must be 8 (outputSlotCount).
    reportCount = 15, ///< Bridge: report entries written.
};
/// Words in the header, the reserved ones included.
constexpr std::size_t headerWordCount = 18;

/// Bytes of one channel of one ring slot.
constexpr std::size_t slotBytes = slotFrames * sizeof(float);
/// Where the input ring's left channel starts (72).
constexpr std::size_t inLeftOffset = headerWordCount * 4;
/// Where the input ring's right channel starts (4168).
constexpr std::size_t inRightOffset = inLeftOffset + inputSlotCount * slotBytes;
/// Where the output ring's left channel starts (8264).
constexpr std::size_t outLeftOffset = inRightOffset + inputSlotCount * slotBytes;
/// Where the output ring's right channel starts (16456).
constexpr std::size_t outRightOffset = outLeftOffset + outputSlotCount * slotBytes;
/// Where 192 reserved bytes start, after the output ring (24648); the
/// bridge never writes them.
constexpr std::size_t reservedTailOffset = outRightOffset + outputSlotCount * slotBytes;
/// Where the report ring starts (24840).
constexpr std::size_t reportRingOffset = reservedTailOffset + 192;
/// Bytes of one report entry (ReportEntry: two 32-bit fields).
constexpr std::size_t reportEntryBytes = 8;

/// ReportEntry::code of a progress entry; a code of 0 or more is a latency
/// entry for that chain slot.
constexpr std::int32_t progressCode = -2;

static_assert(inRightOffset == 4168 && outLeftOffset == 8264 && outRightOffset == 16456);
static_assert(reportRingOffset == 24840);
static_assert(reportRingOffset + reportSlotCount * reportEntryBytes == sharedBlockBytes);

/// One entry of the report ring, as the bridge posts it: a slot's latency
/// after every prepare (and again when a plug-in changes its latency while
/// serving), or the frames processed, one per output block.
struct ReportEntry {
    std::int32_t code = 0;   ///< Slot index of a latency entry, or progressCode.
    std::int32_t value = 0;  ///< Latency in samples, or frames processed (low 32 bits).
};

/// The slot a ring counter points at: `counter` modulo `capacity`.
/// Counters wrap modulo 2^32; capacities are powers of two dividing 2^32, so
/// the wrap changes neither the slot nor the fill.
constexpr std::uint32_t ringSlot(std::uint32_t counter, std::uint32_t capacity)
{
    return counter & (capacity - 1);
}

/// Entries written and not yet read: write − read, right across the wrap.
constexpr std::uint32_t ringFill(std::uint32_t writeCounter, std::uint32_t readCounter)
{
    return writeCounter - readCounter;
}

/// Output blocks the bridge may still write: capacity + read − write.
constexpr std::uint32_t ringRoom(std::uint32_t capacity, std::uint32_t readCounter, std::uint32_t writeCounter)
{
    return capacity + readCounter - writeCounter;
}

}  // namespace tarvo
