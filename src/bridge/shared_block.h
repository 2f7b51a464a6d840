// The bridge's side of the shared audio block: attach by name, typed access
// to header words and ring slots with the orderings the engine side relies
// on, and the report ring.
#pragma once

#include "protocol/block_access.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

struct SharedBlockMapping {
    std::intptr_t mappingHandle = -1;
    std::uint8_t* view = nullptr;
};

// Opens and maps the engine's existing block; null when it cannot.
std::unique_ptr<SharedBlockMapping> attachSharedBlock(const std::string& blockName);

// Unmaps and closes whatever the record holds, then frees it.
void detachSharedBlock(std::unique_ptr<SharedBlockMapping> mapping);

// Every header access goes to the block afresh, as an aligned 32-bit atomic.
// Each word has a single writer, which increments with a plain load and store.
inline std::uint32_t loadWord(std::uint8_t* view, HeaderWord word,
                              std::memory_order order = std::memory_order_relaxed)
{
    return headerWordRef(view, word).load(order);
}

inline void storeWord(std::uint8_t* view, HeaderWord word, std::uint32_t value,
                      std::memory_order order = std::memory_order_relaxed)
{
    headerWordRef(view, word).store(value, order);
}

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
