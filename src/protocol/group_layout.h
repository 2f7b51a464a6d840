// Layout of the group block, an addition of ours for a bridge that serves
// several chains in one process (`tarvo_bridge --group GROUP.json --shm
// NAME`). Each chain keeps its own audio block, exactly as a single-chain
// bridge's; the group block adds one doorbell and one completion for all of
// them, so a period costs the engine one wake and one wait, however many
// chains it posts to. The engine creates it before it starts the bridge.
// Shared word for word by the bridge and the engine side; plain constants.
//
//   header   16 words, each 32-bit little-endian at 4 × index (GroupWord)
//   members  groupMemberLimit × 4 words, member i (0-based) at
//            groupMembersOffset + 16 × i (MemberWord)
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

constexpr std::uint32_t groupMagic = 0x47565254u;  // "TRVG" in memory
constexpr std::uint32_t groupVersion = 1;
constexpr std::uint32_t groupMemberLimit = 256;

enum class GroupWord : std::uint32_t {
    magic = 0,        // engine: groupMagic, written last
    version = 1,      // engine: groupVersion
    memberCount = 2,  // engine: members in the group file, 1..groupMemberLimit
    running = 3,      // engine: 1; cleared to stop the group bridge
    ready = 4,        // bridge: 1 once every member is set up (served or refused); 0 when it stops
    doorbell = 5,     // engine: one more after it has posted to every member for a period
    completion = 6,   // bridge: the doorbell value whose work is done (every member with input served)
    passes = 7,       // bridge: one more for every pass over the members
};
constexpr std::size_t groupHeaderWords = 16;
constexpr std::size_t groupMembersOffset = 4 * groupHeaderWords;
constexpr std::size_t groupMemberBytes = 16;

enum class MemberWord : std::uint32_t {
    state = 0,  // bridge: MemberState
    busy = 1,   // bridge: who works on the member now: the low 16 bits count the threads serving its
                // blocks, the high 16 bits the main thread's work on it (loading it, preparing a new
                // format, answering a request); 0: nobody
    served = 2, // bridge: batches served (wraps)
    waiting = 3,  // engine: 1 while it waits on the member's outWrite, so the bridge wakes that word
};

// What one thread adds to a member's busy word while it works on it.
constexpr std::uint32_t busyServing = 1;
constexpr std::uint32_t busyMainThread = 0x10000;

enum class MemberState : std::uint32_t {
    settingUp = 0,  // not yet attached, or its chain is loading
    serving = 1,    // its block is ready
    refused = 2,    // its block or job could not be used: the others serve
};

constexpr std::size_t groupBlockBytes = groupMembersOffset + groupMemberBytes * groupMemberLimit;

// The layout never changes: a bridge and an engine built apart must agree.
static_assert(groupMembersOffset == 64 && groupMemberBytes == 16);
static_assert(groupBlockBytes == 4160);
static_assert(4 * static_cast<std::size_t>(GroupWord::passes) < groupMembersOffset);
static_assert(4 * static_cast<std::size_t>(MemberWord::waiting) < groupMemberBytes);

}  // namespace tarvo
