#include "bridge/shared_block.h"

namespace tarvo {

void postReport(std::uint8_t* view, std::int32_t code, std::int32_t value)
{
    const std::uint32_t count = loadWord(view, HeaderWord::reportCount);
    // The previous count must be visible before this entry's slot starts to
    // change: a reader that sees a half-written entry then also sees a count
    // that tells it the entry was overwritten (free on x86, a barrier on a
    // weakly ordered CPU).
    std::atomic_thread_fence(std::memory_order_release);
    reportField(view, count, 0).store(code, std::memory_order_relaxed);
    reportField(view, count, 4).store(value, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    storeWord(view, HeaderWord::reportCount, count + 1);
}

}  // namespace tarvo
