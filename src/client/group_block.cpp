/*
 * Counts passes through shared memory: each ring raises the doorbell by one and hands back the new
 * value, and a waiter sleeps until the completion word has caught up with it. The `running` word
 * in the same mapping tells the other side when to stop.
 */
#include "client/group_block.h"

#include <atomic>
#include <cstring>

namespace tarvo::client {

namespace {

bool reached(std::uint32_t completion, std::uint32_t rung)
{
    // The difference wraps and is read as signed, so the order survives an overflow of the
    // counters: completion 1 against rung 0xFFFFFFFF gives 2, reached. This holds while the two
    // are less than 2^31 apart.
    return static_cast<std::int32_t>(completion - rung) >= 0;
}

}  // namespace

GroupBlock::~GroupBlock()
{
    removeGroupBlock(*this);
}

bool createGroupBlock(GroupBlock& block, const std::string& name, std::uint32_t members)
{
    removeGroupBlock(block);
    if (members == 0 || members > groupMemberLimit)
        return false;
    if (!createMapping(block.mapping, name, groupBlockBytes))
        return false;
    std::memset(block.mapping.view, 0, groupBlockBytes);
    wordRef(block.mapping.view, GroupWord::version).store(groupVersion, std::memory_order_relaxed);
    wordRef(block.mapping.view, GroupWord::memberCount).store(members, std::memory_order_relaxed);
    wordRef(block.mapping.view, GroupWord::running).store(1, std::memory_order_relaxed);
    // Released after the other words, so whoever reads the magic with acquire sees them set too.
    wordRef(block.mapping.view, GroupWord::magic).store(groupMagic, std::memory_order_release);
    return true;
}

void removeGroupBlock(GroupBlock& block)
{
    closeMapping(block.mapping);
}

std::uint32_t ringDoorbell(std::uint8_t* view)
{
    const std::uint32_t rung = wordRef(view, GroupWord::doorbell).fetch_add(1, std::memory_order_acq_rel) + 1;
    wakeSharedWord(wordAddress(view, GroupWord::doorbell));
    return rung;
}

bool waitForCompletion(const std::uint8_t* view, std::uint32_t rung, std::int64_t deadline)
{
    for (;;) {
        const std::uint32_t completion = loadWord(view, GroupWord::completion);
        if (reached(completion, rung))
            return true;
        if (!sharedWordsWake() || steadyNanos() >= deadline)
            return false;
        // Waking proves nothing by itself: the loop loads completion again, as it may have moved
        // without reaching `rung` yet.
        waitOnSharedWord(wordAddress(view, GroupWord::completion), completion, deadline);
    }
}

void requestGroupStop(GroupBlock& block)
{
    if (block.mapping.view == nullptr)
        return;
    wordRef(block.mapping.view, GroupWord::running).store(0, std::memory_order_release);
    // The doorbell keeps its value here, so a woken waiter has to look at `running`, which is
    // stored first.
    wakeSharedWord(wordAddress(block.mapping.view, GroupWord::doorbell));
}

}  // namespace tarvo::client
