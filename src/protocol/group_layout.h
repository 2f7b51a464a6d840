/// @file
/// Layout of the group block, an addition of ours for a bridge that serves
/// several chains in one process (`tarvo_bridge --group GROUP.json --shm
/// NAME`). Each chain keeps its own audio block, exactly as a single-chain
/// bridge's; the group block adds one doorbell and one completion for all of
/// them, so a period costs the engine one wake and one wait, however many
/// chains it posts to. The engine creates it before it starts the bridge.
/// Shared word for word by the bridge and the engine side; plain constants.
///
/// @verbatim
///   header   16 words, each 32-bit little-endian at 4 × index (GroupWord)
///   members  groupMemberLimit × 4 words, member i (0-based) at
///            groupMembersOffset + 16 × i (MemberWord)
/// @endverbatim
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

/// What GroupWord::magic holds once the engine has initialised the block
/// ("TRVG" in memory).
constexpr std::uint32_t groupMagic = 0x47565254u;
/// The version an engine writes into GroupWord::version.
constexpr std::uint32_t groupVersion = 1;
/// The most members one group block (and one group bridge) serves.
constexpr std::uint32_t groupMemberLimit = 256;

/// The group block's header words, by index; each 32-bit, little-endian, at
/// 4 × index, with one writer, named first. Read and write them with
/// loadWord and storeWord (word_access.h).
enum class GroupWord : std::uint32_t {
    magic = 0,        ///< Engine: groupMagic, written last.
    version = 1,      ///< Engine: groupVersion.
    memberCount = 2,  ///< Engine: members in the group file, 1..groupMemberLimit.
    running = 3,      ///< Engine: 1; cleared to stop the group bridge.
    ready = 4,        ///< Bridge: 1 once every member is set up (served or refused); 0 when it stops.
    doorbell = 5,     ///< Engine: one more after it has posted to every member for a period.
    completion = 6,   ///< Bridge: the doorbell value whose work is done (every member with input served).
    passes = 7,       ///< Bridge: one more for every pass over the members.
};
/// Words in the group block's header, the unused ones included.
constexpr std::size_t groupHeaderWords = 16;
/// Where member 0's words start, in bytes.
constexpr std::size_t groupMembersOffset = 4 * groupHeaderWords;
/// Bytes of one member's words (four words).
constexpr std::size_t groupMemberBytes = 16;

/// A member's words, by index from the member's start (memberView in
/// word_access.h); each 32-bit, little-endian, with one writer, named first.
enum class MemberWord : std::uint32_t {
    state = 0,  ///< Bridge: MemberState.
    /// Bridge: who works on the member now: the low 16 bits count the threads
    /// serving its blocks, the high 16 bits the main thread's work on it
    /// (loading it, preparing a new format, answering a request); 0: nobody.
    busy = 1,
    served = 2, ///< Bridge: batches served (wraps).
    waiting = 3,  ///< Engine: 1 while it waits on the member's outWrite, so the bridge wakes that word.
};

/// What a thread serving a member's blocks adds to its MemberWord::busy
/// while it works on it.
constexpr std::uint32_t busyServing = 1;
/// What the bridge's main thread adds to a member's MemberWord::busy while
/// it works on it.
constexpr std::uint32_t busyMainThread = 0x10000;

/// Where a member of a group stands (MemberWord::state).
enum class MemberState : std::uint32_t {
    settingUp = 0,  ///< Not yet attached, or its chain is loading.
    serving = 1,    ///< Its block is ready.
    refused = 2,    ///< Its block or job could not be used: the others serve.
};

/// Size of the group block, in bytes (4160); the engine creates it exactly
/// this large.
constexpr std::size_t groupBlockBytes = groupMembersOffset + groupMemberBytes * groupMemberLimit;

// The layout never changes: a bridge and an engine built apart must agree.
static_assert(groupMembersOffset == 64 && groupMemberBytes == 16);
static_assert(groupBlockBytes == 4160);
static_assert(4 * static_cast<std::size_t>(GroupWord::passes) < groupMembersOffset);
static_assert(4 * static_cast<std::size_t>(MemberWord::waiting) < groupMemberBytes);

}  // namespace tarvo
