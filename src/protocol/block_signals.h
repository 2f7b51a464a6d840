// The optional wake-ups of the shared block, shared by the bridge and the
// engine side: a futex on the words themselves on Linux, two named events
// per block on Windows (see WakeEvents in platform/platform.h). The protocol
// itself never needs them: an empty input ring or a full output ring costs
// the bridge a wait of at most 1 ms either way.
// An engine that advances inWrite (or outRead) and then wakes that word has
// its bridge back at work at once; the bridge wakes waiters on outWrite after
// every batch, so an engine may sleep on outWrite instead of polling it.
// The bridge also wakes outWrite once when it stops serving (after `ready`
// has gone to 0), so an engine asleep there learns of it at once. Every wait
// must still carry a deadline: a bridge that dies, or one written to the
// protocol alone, wakes no one.
#pragma once

#include "platform/platform.h"
#include "protocol/block_access.h"

#include <cstdint>

namespace tarvo {

// Wakes whoever waits on the word, in any process; says how many it woke
// (Linux). On Windows the word's stand-in `event` (-1: none) is set instead.
inline int wakeBlockWord(const std::uint8_t* view, HeaderWord word, std::intptr_t event = -1)
{
    setWakeEvent(event);
    return wakeSharedWord(wordAddress(view, word));
}

// Waits while the word still holds `seen`, until it is woken, or until
// `deadline` (steadyNanos) at the latest. On Windows, with an `event`, until
// that is set; without one, a plain sleep to the deadline.
inline void waitOnBlockWord(const std::uint8_t* view, HeaderWord word, std::uint32_t seen, std::int64_t deadline,
                            std::intptr_t event = -1)
{
    if (event != -1) {
        waitWakeEvent(event, deadline);
        return;
    }
    waitOnSharedWord(wordAddress(view, word), seen, deadline);
}

}  // namespace tarvo
