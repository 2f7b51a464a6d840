#include "client/group_block.h"

#include <atomic>
#include <cstring>

namespace tarvo::client {

namespace {

bool reached(std::uint32_t completion, std::uint32_t rung)
{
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
    PlatformMapping mapping = createNamedMapping(name, groupBlockBytes);
    if (mapping.view == nullptr)
        return false;
    block.name = name;
    block.mapping = mapping;
    block.view = static_cast<std::uint8_t*>(mapping.view);
    std::memset(block.view, 0, groupBlockBytes);
    groupWordRef(block.view, GroupWord::version).store(groupVersion, std::memory_order_relaxed);
    groupWordRef(block.view, GroupWord::memberCount).store(members, std::memory_order_relaxed);
    groupWordRef(block.view, GroupWord::running).store(1, std::memory_order_relaxed);
    groupWordRef(block.view, GroupWord::magic).store(groupMagic, std::memory_order_release);
    return true;
}

void removeGroupBlock(GroupBlock& block)
{
    if (block.mapping.view != nullptr || block.mapping.handle != -1)
        closeNamedMapping(block.mapping);
    if (!block.name.empty())
        removeNamedMapping(block.name);
    block.name.clear();
    block.view = nullptr;
}

std::uint32_t groupWord(const std::uint8_t* view, GroupWord word)
{
    return groupWordRef(view, word).load(std::memory_order_acquire);
}

std::uint32_t memberWord(const std::uint8_t* view, std::uint32_t member, MemberWord word)
{
    return memberWordRef(view, member, word).load(std::memory_order_acquire);
}

std::uint32_t ringDoorbell(std::uint8_t* view)
{
    const std::uint32_t rung = groupWordRef(view, GroupWord::doorbell).fetch_add(1, std::memory_order_acq_rel) + 1;
    wakeSharedWord(groupWordAddress(view, GroupWord::doorbell));
    return rung;
}

bool waitForCompletion(const std::uint8_t* view, std::uint32_t rung, std::int64_t deadline)
{
    for (;;) {
        const std::uint32_t completion = groupWord(view, GroupWord::completion);
        if (reached(completion, rung))
            return true;
        if (!sharedWordsWake() || steadyNanos() >= deadline)
            return false;
        waitOnSharedWord(groupWordAddress(view, GroupWord::completion), completion, deadline);
    }
}

void requestGroupStop(GroupBlock& block)
{
    if (block.view == nullptr)
        return;
    groupWordRef(block.view, GroupWord::running).store(0, std::memory_order_release);
    wakeSharedWord(groupWordAddress(block.view, GroupWord::doorbell));
}

}  // namespace tarvo::client
