// The bridge's side of the shared audio block (a NamedMapping it opens):
// the ring counters and slots with the orderings the engine side relies on,
// and the report ring.
#pragma once

#include "protocol/block_access.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo {

// Acquire: the samples of every slot that inWrite covers are visible after it.
inline std::uint32_t acquireInWrite(std::uint8_t* view)
{
    return loadWord(view, HeaderWord::inWrite, std::memory_order_acquire);
}

// Release: the engine side may rewrite a slot as soon as inRead passes it, so
// both channels must have been copied out before this store.
inline void releaseInRead(std::uint8_t* view, std::uint32_t value)
{
    storeWord(view, HeaderWord::inRead, value, std::memory_order_release);
}

// Both channels of the output slot are written; make them visible before the
// engine can see outWrite move.
inline void publishOutputBlock(std::uint8_t* view)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    storeWord(view, HeaderWord::outWrite, loadWord(view, HeaderWord::outWrite) + 1);
}

inline float* inLeftSlot(std::uint8_t* view, std::uint32_t slot)
{
    return reinterpret_cast<float*>(view + inLeftOffset + slotBytes * slot);
}

inline float* inRightSlot(std::uint8_t* view, std::uint32_t slot)
{
    return reinterpret_cast<float*>(view + inRightOffset + slotBytes * slot);
}

inline float* outLeftSlot(std::uint8_t* view, std::uint32_t slot)
{
    return reinterpret_cast<float*>(view + outLeftOffset + slotBytes * slot);
}

inline float* outRightSlot(std::uint8_t* view, std::uint32_t slot)
{
    return reinterpret_cast<float*>(view + outRightOffset + slotBytes * slot);
}

// Writes entry reportCount & 7, fences, then counts it. Never waits: an entry
// the engine has not read before eight more are posted is overwritten.
void postReport(std::uint8_t* view, std::int32_t code, std::int32_t value);


}  // namespace tarvo
