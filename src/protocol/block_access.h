// The one way into a mapped block's words, for the bridge and the engine side
// alike: every header word and every report field is an aligned 32-bit
// atomic, read and written afresh at each use. Plain inline functions over
// the layout; no system header.
#pragma once

#include "protocol/block_layout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvo {

// The address of a header word (the wake-ups wait on it).
inline std::uint32_t* headerWordAddress(const std::uint8_t* view, HeaderWord word)
{
    // The block is shared and written by both sides; a const view only says
    // that the caller itself does not write through it.
    return reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(view) + 4 * static_cast<std::size_t>(word));
}

inline std::atomic_ref<std::uint32_t> headerWordRef(const std::uint8_t* view, HeaderWord word)
{
    return std::atomic_ref<std::uint32_t>(*headerWordAddress(view, word));
}

// Field 0 (`code`) or 4 (`value`) of report entry `index` & 7.
inline std::atomic_ref<std::int32_t> reportField(const std::uint8_t* view, std::uint32_t index, std::size_t fieldOffset)
{
    const std::size_t offset = reportRingOffset + reportEntryBytes * ringSlot(index, reportSlotCount) + fieldOffset;
    return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(const_cast<std::uint8_t*>(view) + offset));
}

// Reads ring entry `index` & 7 as it stands; whether it is whole is for the
// reader to tell from reportCount (see the engine side's nextReport).
inline ReportEntry readReportEntry(const std::uint8_t* view, std::uint32_t index)
{
    ReportEntry entry;
    entry.code = reportField(view, index, 0).load(std::memory_order_relaxed);
    entry.value = reportField(view, index, 4).load(std::memory_order_relaxed);
    return entry;
}

}  // namespace tarvo
