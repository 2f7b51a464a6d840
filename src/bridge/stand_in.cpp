/*
 * Hands a loop's serving step to a second thread and takes it back, by way of two flags.
 * leaveServing sets `away` and wakes the thread; returnToServing clears it and waits until
 * `inStep` is 0. The thread is started on first use and kept for later requests until stopStandIn
 * joins it.
 */
#include "bridge/stand_in.h"

#include "platform/platform.h"

#include <system_error>

namespace tarvo {

namespace {

std::atomic_ref<std::uint32_t> word(std::uint32_t& value)
{
    return std::atomic_ref<std::uint32_t>(value);
}

void standInThread(StandIn& standIn)
{
    CrashStack crashStack = enterCrashStack();
    raiseThreadPriority();
    while (!standIn.quitting.load(std::memory_order_acquire)) {
        if (word(standIn.away).load(std::memory_order_seq_cst) == 0) {
            // The one-second limit makes the loop look at `quitting` again even if no wake comes.
            waitOnLocalWord(&standIn.away, 0, steadyNanos() + 1000000000);
            continue;
        }
        // Said before `away` is looked at again (both sequentially
        // consistent): either the loop's thread, back, sees this step and
        // waits for its end, or this side sees that it is back.
        word(standIn.inStep).store(1, std::memory_order_seq_cst);
        // Past the ten seconds the thread serves nothing and sleeps 1 ms a pass: `away` is still
        // 1, so the wait above does not hold it.
        const bool inTime = steadyNanos() - standIn.leftAt.load(std::memory_order_relaxed) < standInLimitNanos;
        if (word(standIn.away).load(std::memory_order_seq_cst) == 1 && inTime)
            standIn.serveStep();
        else if (!inTime)
            sleepMilliseconds(1);
        word(standIn.inStep).store(0, std::memory_order_seq_cst);
        wakeLocalWord(&standIn.inStep);
    }
    leaveCrashStack(crashStack);
}

}  // namespace

bool leaveServing(StandIn& standIn)
{
    if (standIn.refused || !standIn.serveStep)
        return false;
    if (!standIn.started) {
        try {
            standIn.thread = std::thread(standInThread, std::ref(standIn));
            standIn.started = true;
        } catch (const std::system_error&) {
            standIn.refused = true;
            return false;
        }
    }
    // Stored before `away`, whose store publishes it: a thread that sees 1 there measures from
    // this request, not from the previous one.
    standIn.leftAt.store(steadyNanos(), std::memory_order_relaxed);
    word(standIn.away).store(1, std::memory_order_seq_cst);
    wakeLocalWord(&standIn.away);
    return true;
}

void returnToServing(StandIn& standIn)
{
    word(standIn.away).store(0, std::memory_order_seq_cst);
    while (word(standIn.inStep).load(std::memory_order_seq_cst) == 1)
        waitOnLocalWord(&standIn.inStep, 1, steadyNanos() + 10000000);
}

StandIn::~StandIn()
{
    stopStandIn(*this);
}

void stopStandIn(StandIn& standIn)
{
    if (!standIn.started)
        return;
    standIn.quitting.store(true, std::memory_order_release);
    word(standIn.away).store(0, std::memory_order_seq_cst);
    wakeLocalWord(&standIn.away);
    standIn.thread.join();
    standIn.started = false;
}

}  // namespace tarvo
