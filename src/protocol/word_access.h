/// @file
/// The one way to read and write a word of any of our blocks, on both sides.
/// Every word of the audio block's header, of the control block and of the
/// group block (its header, and each member's four words from memberView) is
/// an aligned 32-bit little-endian atomic at 4 × its index, read and written
/// afresh at each use. Each word has a single writer, which increments it
/// with a plain load and store (countWord).
///
/// Loads acquire and stores release unless the caller says otherwise: on the
/// CPUs we build for they cost what relaxed ones do, and a caller that needs
/// less says so where it matters.
///
/// Every function here is a single atomic access (two for countWord) on a
/// mapped block the caller keeps mapped: lock-free, allocation-free, with
/// no system call; real-time safe, from any thread.
#pragma once

#include "protocol/block_layout.h"
#include "protocol/control_layout.h"
#include "protocol/group_layout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarvo {

/// True for the enums that index a block's words (HeaderWord, ControlWord,
/// GroupWord, MemberWord): the accessors below take only those, so that a
/// plain number is never taken for a word.
template <typename Word>
inline constexpr bool isBlockWord = std::is_same_v<Word, HeaderWord> || std::is_same_v<Word, ControlWord>
    || std::is_same_v<Word, GroupWord> || std::is_same_v<Word, MemberWord>;

/// Where a group member's words start: its MemberWords are indexed from here.
/// `member` 0-based; the caller keeps it below groupMemberLimit.
inline const std::uint8_t* memberView(const std::uint8_t* groupView, std::uint32_t member)
{
    return groupView + groupMembersOffset + groupMemberBytes * member;
}

/// The word's address in the mapped block `view` (what a wake-up waits on).
template <typename Word, typename = std::enable_if_t<isBlockWord<Word>>>
inline std::uint32_t* wordAddress(const std::uint8_t* view, Word word)
{
    // The blocks are shared and written by both sides; a const view only
    // says that the caller itself does not write through it.
    return reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(view) + 4 * static_cast<std::size_t>(word));
}

/// The word as an atomic, for an access the helpers below do not offer.
template <typename Word, typename = std::enable_if_t<isBlockWord<Word>>>
inline std::atomic_ref<std::uint32_t> wordRef(const std::uint8_t* view, Word word)
{
    return std::atomic_ref<std::uint32_t>(*wordAddress(view, word));
}

/// Reads the word, with acquire ordering unless `order` says otherwise.
template <typename Word, typename = std::enable_if_t<isBlockWord<Word>>>
inline std::uint32_t loadWord(const std::uint8_t* view, Word word, std::memory_order order = std::memory_order_acquire)
{
    return wordRef(view, word).load(order);
}

/// Writes the word, with release ordering unless `order` says otherwise.
/// Only the word's one writer stores to it.
template <typename Word, typename = std::enable_if_t<isBlockWord<Word>>>
inline void storeWord(const std::uint8_t* view, Word word, std::uint32_t value,
                      std::memory_order order = std::memory_order_release)
{
    wordRef(view, word).store(value, order);
}

/// Adds `by` to a count that only its one writer increments: a relaxed
/// load and a release store, not an atomic read-modify-write, so only that
/// writer may call it.
template <typename Word, typename = std::enable_if_t<isBlockWord<Word>>>
inline void countWord(const std::uint8_t* view, Word word, std::uint32_t by = 1)
{
    storeWord(view, word, loadWord(view, word, std::memory_order_relaxed) + by);
}

}  // namespace tarvo
