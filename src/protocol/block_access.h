/// @file
/// The audio block's report ring, for the bridge and the engine side alike:
/// every report field is an aligned 32-bit atomic, read and written afresh at
/// each use, as the header words are (word_access.h). Plain inline functions
/// over the layout; no system header.
#pragma once

#include "protocol/block_layout.h"
#include "protocol/word_access.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvo {

/// Field 0 (`code`) or 4 (`value`) of report entry `index` & 7, in the
/// mapped block `view`. The caller keeps the mapping alive while it uses the
/// reference. Lock-free, allocation-free: real-time safe, on either side.
inline std::atomic_ref<std::int32_t> reportField(const std::uint8_t* view, std::uint32_t index, std::size_t fieldOffset)
{
    const std::size_t offset = reportRingOffset + reportEntryBytes * ringSlot(index, reportSlotCount) + fieldOffset;
    return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(const_cast<std::uint8_t*>(view) + offset));
}

/// Reads ring entry `index` & 7 as it stands; whether it is whole is for the
/// reader to tell from HeaderWord::reportCount: the bridge writes entry c
/// while reportCount still reads c, so the entry is whole only if
/// reportCount − `index` is still below reportSlotCount when read again
/// after an acquire fence (the client library's own reader does so). Two
/// relaxed loads: lock-free, real-time safe.
inline ReportEntry readReportEntry(const std::uint8_t* view, std::uint32_t index)
{
    ReportEntry entry;
    entry.code = reportField(view, index, 0).load(std::memory_order_relaxed);
    entry.value = reportField(view, index, 4).load(std::memory_order_relaxed);
    return entry;
}

}  // namespace tarvo
