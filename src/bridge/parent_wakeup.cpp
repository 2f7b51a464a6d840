/*
 * Runs a side thread that alternates between checking `ready` and waiting up to 100 ms for the
 * parent's end, so it has to be started once `ready` is 1 and joined after `ready` has left 1.
 */
#include "bridge/parent_wakeup.h"

#include "bridge/shared_block.h"
#include "protocol/block_signals.h"

#include <system_error>

namespace tarvo {

namespace {

void watchParent(std::uint8_t* view, ProcessWatch parent, std::intptr_t wakeEvent)
{
    CrashStack crashStack = enterCrashStack();
    while (loadWord(view, HeaderWord::ready) == 1) {
        if (waitForProcessEnd(parent, steadyNanos() + 100000000)) {
            wakeBlockWord(view, HeaderWord::inWrite, wakeEvent);
            break;
        }
    }
    leaveCrashStack(crashStack);
}

}  // namespace

bool startParentWakeup(ParentWakeupThread& wakeup, std::uint8_t* view, const ProcessWatch& parent,
                       std::intptr_t wakeEvent)
{
    try {
        wakeup.thread = std::thread(watchParent, view, parent, wakeEvent);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void joinParentWakeup(ParentWakeupThread& wakeup)
{
    // After a start that failed, or an earlier join, there is nothing joinable, and join would
    // throw.
    if (wakeup.thread.joinable())
        wakeup.thread.join();
}

}  // namespace tarvo
