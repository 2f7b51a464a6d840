#include "client/engine_block.h"

#include "client/group_block.h"
#include "protocol/block_access.h"
#include "protocol/block_signals.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace tarvo::client {

namespace {

float* slotAt(const EngineBlock& block, std::size_t regionOffset, std::uint32_t slot)
{
    return reinterpret_cast<float*>(block.mapping.view + regionOffset + slotBytes * slot);
}

std::atomic<std::uint32_t> namesMade{0};

}  // namespace

EngineBlock::EngineBlock(EngineBlock&& other) noexcept
    : mapping(std::move(other.mapping)), events(std::exchange(other.events, WakeEvents{})),
      signalBridge(other.signalBridge), groupView(other.groupView), groupMember(other.groupMember)
{
}

EngineBlock& EngineBlock::operator=(EngineBlock&& other) noexcept
{
    if (this != &other) {
        removeBlock(*this);
        mapping = std::move(other.mapping);
        events = std::exchange(other.events, WakeEvents{});
        signalBridge = other.signalBridge;
        groupView = other.groupView;
        groupMember = other.groupMember;
    }
    return *this;
}

EngineBlock::~EngineBlock()
{
    removeBlock(*this);
}

std::string uniqueBlockName(const std::string& prefix)
{
    return prefix + "_" + std::to_string(currentProcessId()) + "_" + std::to_string(namesMade.fetch_add(1)) + "_"
        + std::to_string(steadyNanos() % 1000000007);
}

bool createBlock(EngineBlock& block, const std::string& name, const BlockSetup& setup)
{
    removeBlock(block);
    if (!createMapping(block.mapping, name, sharedBlockBytes))
        return false;
    // Before `magic`, so that they exist whenever a bridge can attach.
    if (setup.wakeEvents)
        block.events = createWakeEvents(name);
    std::memset(block.mapping.view, 0, sharedBlockBytes);

    for (const HeaderWord counter : {HeaderWord::inWrite, HeaderWord::inRead, HeaderWord::outWrite,
                                     HeaderWord::outRead, HeaderWord::reportCount})
        storeWord(block.mapping.view, counter, setup.counterStart);
    storeWord(block.mapping.view, HeaderWord::inSlots, setup.inSlots);
    storeWord(block.mapping.view, HeaderWord::outSlots, setup.outSlots);
    storeWord(block.mapping.view, HeaderWord::sampleRate, setup.sampleRate);
    storeWord(block.mapping.view, HeaderWord::blockSize, setup.blockSize);
    storeWord(block.mapping.view, HeaderWord::running, 1);
    if (setup.publishMagic)
        storeWord(block.mapping.view, HeaderWord::magic, blockMagic, std::memory_order_release);
    return true;
}

void removeBlock(EngineBlock& block)
{
    // In the reverse order of createBlock's.
    closeWakeEvents(block.events);
    closeMapping(block.mapping);
}

void requestFormat(EngineBlock& block, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    // While the rate reads 0 the bridge applies nothing; it reads the rate
    // again after the block size and skips a pair it caught half written.
    storeWord(block.mapping.view, HeaderWord::sampleRate, 0, std::memory_order_release);
    storeWord(block.mapping.view, HeaderWord::blockSize, blockSize, std::memory_order_release);
    storeWord(block.mapping.view, HeaderWord::sampleRate, sampleRate, std::memory_order_release);
    wakeBridge(block);
}

void requestStop(EngineBlock& block)
{
    storeWord(block.mapping.view, HeaderWord::running, 0, std::memory_order_release);
    wakeBridge(block);
}

std::uint32_t inputRoom(const EngineBlock& block)
{
    const std::uint32_t pending = ringFill(loadWord(block.mapping.view, HeaderWord::inWrite),
                                           loadWord(block.mapping.view, HeaderWord::inRead, std::memory_order_acquire));
    return pending >= inputSlotCount ? 0 : inputSlotCount - pending;
}

bool inputDrained(const EngineBlock& block)
{
    return inputRoom(block) == inputSlotCount;
}

void wakeBridge(EngineBlock& block)
{
    if (block.groupView != nullptr)
        ringDoorbell(block.groupView);
    else if (block.signalBridge)
        wakeBlockWord(block.mapping.view, HeaderWord::inWrite, block.events.toBridge);
}

bool pushBlock(EngineBlock& block, const float* left, const float* right, std::uint32_t frames, bool wake)
{
    if (inputRoom(block) == 0 || frames == 0 || frames > slotFrames)
        return false;
    const std::uint32_t inWrite = loadWord(block.mapping.view, HeaderWord::inWrite);
    const std::uint32_t slot = ringSlot(inWrite, inputSlotCount);
    std::memcpy(slotAt(block, inLeftOffset, slot), left, frames * sizeof(float));
    std::memcpy(slotAt(block, inRightOffset, slot), right, frames * sizeof(float));
    storeWord(block.mapping.view, HeaderWord::inWrite, inWrite + 1, std::memory_order_release);
    if (wake)
        wakeBridge(block);
    return true;
}

std::uint32_t outputPending(const EngineBlock& block)
{
    return ringFill(loadWord(block.mapping.view, HeaderWord::outWrite, std::memory_order_acquire), loadWord(block.mapping.view, HeaderWord::outRead));
}

bool popBlock(EngineBlock& block, float* left, float* right, std::uint32_t frames)
{
    if (outputPending(block) == 0 || frames > slotFrames)
        return false;
    const std::uint32_t outRead = loadWord(block.mapping.view, HeaderWord::outRead);
    const std::uint32_t slot = ringSlot(outRead, outputSlotCount);
    std::memcpy(left, slotAt(block, outLeftOffset, slot), frames * sizeof(float));
    std::memcpy(right, slotAt(block, outRightOffset, slot), frames * sizeof(float));
    storeWord(block.mapping.view, HeaderWord::outRead, outRead + 1, std::memory_order_release);
    // (A group bridge waits on its doorbell only, which the engine rings
    // every period; a full output ring is looked at again then.)
    if (block.signalBridge && block.groupView == nullptr) {
        // A bridge waiting for room waits on outRead; one asleep with an
        // empty input ring waits on inWrite, where every change is announced.
        wakeBlockWord(block.mapping.view, HeaderWord::outRead, block.events.toBridge);
        wakeSharedWord(wordAddress(block.mapping.view, HeaderWord::inWrite));
    }
    return true;
}

bool waitForOutput(const EngineBlock& block, int timeoutMs)
{
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    for (;;) {
        const std::uint32_t outWrite = loadWord(block.mapping.view, HeaderWord::outWrite, std::memory_order_acquire);
        if (ringFill(outWrite, loadWord(block.mapping.view, HeaderWord::outRead)) > 0)
            return true;
        const std::int64_t now = steadyNanos();
        if (now >= deadline)
            return false;
        waitOnOutWrite(block, outWrite, std::min(deadline, now + 1000000));
    }
}

void waitOnOutWrite(const EngineBlock& block, std::uint32_t seen, std::int64_t deadline)
{
    if (block.groupView == nullptr) {
        waitOnBlockWord(block.mapping.view, HeaderWord::outWrite, seen, deadline, block.events.toEngine);
        return;
    }
    // Said before the word is looked at again (both sequentially consistent,
    // as the bridge's side): either the bridge sees the flag and wakes, or
    // this side sees the new outWrite and does not sleep.
    std::atomic_ref<std::uint32_t> waiting = wordRef(memberView(block.groupView, block.groupMember), MemberWord::waiting);
    waiting.store(1, std::memory_order_seq_cst);
    if (loadWord(block.mapping.view, HeaderWord::outWrite, std::memory_order_seq_cst) == seen)
        waitOnBlockWord(block.mapping.view, HeaderWord::outWrite, seen, deadline, block.events.toEngine);
    waiting.store(0, std::memory_order_relaxed);
}

ReportCursor reportCursorAtEnd(const EngineBlock& block)
{
    ReportCursor cursor;
    cursor.next = loadWord(block.mapping.view, HeaderWord::reportCount, std::memory_order_acquire);
    return cursor;
}

bool nextReport(const EngineBlock& block, ReportCursor& cursor, ReportEntry& entry)
{
    // The bridge writes entry c into slot c & 7 while reportCount still reads
    // c, and counts it afterwards. So entry `next` is safe to read only while
    // reportCount − next < 8: at 8, its slot may be half rewritten already.
    constexpr std::uint32_t readable = reportSlotCount - 1;
    for (;;) {
        const std::uint32_t count = loadWord(block.mapping.view, HeaderWord::reportCount, std::memory_order_acquire);
        const std::uint32_t unread = count - cursor.next;
        if (unread == 0)
            return false;
        if (unread > readable) {
            // Older entries have been (or are being) overwritten: go on from
            // the oldest one that is safe.
            cursor.lost += unread - readable;
            cursor.next = count - readable;
        }
        entry = readReportEntry(block.mapping.view, cursor.next);
        // If the bridge came round to this slot while we read it, the entry
        // may be torn: count it lost and go on with the next one.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (loadWord(block.mapping.view, HeaderWord::reportCount) - cursor.next > readable) {
            ++cursor.lost;
            ++cursor.next;
            continue;
        }
        ++cursor.next;
        return true;
    }
}

ChainLatencies readFirstLatencies(const EngineBlock& block, ReportCursor& cursor, std::size_t chainSlots)
{
    // Before `ready` the bridge posts latency entries only, one per slot in
    // slot order (a chain without slots posts the single entry {0, 0}), and
    // until it is given a block or a new format it posts nothing more. So
    // the entries since the cursor are as many as the slots, and the last 8
    // of them are whole. The count is the bridge's word, though: never
    // more slots than the chain has.
    const std::uint32_t count = loadWord(block.mapping.view, HeaderWord::reportCount);
    const std::uint32_t posted = count - cursor.next;
    ChainLatencies latencies;
    latencies.slots.assign(std::min<std::size_t>(posted, std::max<std::size_t>(chainSlots, 1)), std::nullopt);
    if (posted > reportSlotCount) {
        cursor.lost += posted - reportSlotCount;
        cursor.next = count - reportSlotCount;
    }
    for (; cursor.next != count; ++cursor.next) {
        const ReportEntry entry = readReportEntry(block.mapping.view, cursor.next);
        if (entry.code >= 0 && static_cast<std::size_t>(entry.code) < latencies.slots.size())
            latencies.slots[static_cast<std::size_t>(entry.code)] = entry.value;
    }
    for (const std::optional<std::int32_t>& slot : latencies.slots) {
        if (slot)
            latencies.total += *slot;
        else
            latencies.complete = false;
    }
    if (!latencies.complete)
        latencies.total = 0;
    return latencies;
}

}  // namespace tarvo::client
