/*
 * Prepares a Reblocker for its runs and picks a block size that divides a host's period evenly.
 */
#include "wrap/reblock.h"

namespace tarvo::wrap {

void resetReblocker(Reblocker& reblocker, std::uint32_t blockSize, bool direct)
{
    reblocker.blockSize = blockSize;
    reblocker.direct = direct;
    for (std::vector<float>* buffer : {&reblocker.inLeft, &reblocker.inRight, &reblocker.outLeft, &reblocker.outRight})
        buffer->assign(blockSize, 0.0f);
    reblocker.fill = 0;
}

std::uint32_t blockSizeDividing(std::uint32_t length, std::uint32_t smallest)
{
    // Counting down makes the first hit the largest: 480 gives 240. The size > 0 test stops a zero
    // `smallest` from reaching a division by zero.
    for (std::uint32_t size = std::min<std::uint32_t>(length, 256); size >= smallest && size > 0; --size)
        if (length % size == 0)
            return size;
    return 0;
}

}  // namespace tarvo::wrap
