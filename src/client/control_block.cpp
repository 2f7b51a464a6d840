/*
 * Keeps the engine's end of a shared-memory block through which it passes parameter changes and
 * requests to a bridge process and reads values and answers back. Changes and values travel in two
 * record rings; a request has a single set of words and is matched to its answer by number.
 * createControlBlock comes first, and the bridge's attached word must read 1 before askBridge will
 * ask anything. Calls on a block that is not mapped report failure, zero or an unserved reply.
 */
#include "client/control_block.h"

#include "client/engine_block.h"
#include "protocol/control_access.h"

#include <algorithm>
#include <cstring>

namespace tarvo::client {

ControlBlock::~ControlBlock()
{
    removeControlBlock(*this);
}

bool createControlBlock(ControlBlock& control, const std::string& audioBlockName)
{
    // Lets go of an earlier mapping first, so one ControlBlock can be set up again.
    removeControlBlock(control);
    const std::string name = audioBlockName + controlBlockSuffix;
    if (!createMapping(control.mapping, name, controlBlockBytes))
        return false;
    control.valuesLost = 0;
    storeWord(control.mapping.view, ControlWord::version, controlVersion);
    storeWord(control.mapping.view, ControlWord::changeCapacity, changeCapacity);
    storeWord(control.mapping.view, ControlWord::valueCapacity, valueCapacity);
    // Stored last with release order: a reader that loads the magic with acquire order also sees
    // the version and both capacities.
    storeWord(control.mapping.view, ControlWord::magic, controlMagic, std::memory_order_release);
    return true;
}

void removeControlBlock(ControlBlock& control)
{
    closeMapping(control.mapping);
}

bool controlAttached(const ControlBlock& control)
{
    return control.mapping.view != nullptr && loadWord(control.mapping.view, ControlWord::attached, std::memory_order_acquire) == 1;
}

bool sendChange(ControlBlock& control, const ParameterRecord& change)
{
    if (control.mapping.view == nullptr)
        return false;
    if (pushRecord(changeRing(control.mapping.view), change))
        return true;
    // The count lives in the shared block, so it starts afresh with a new one; a change sent with
    // no block mapped is not counted.
    countWord(control.mapping.view, ControlWord::changeRefused);
    return false;
}

std::uint32_t refusedChanges(const ControlBlock& control)
{
    return control.mapping.view != nullptr ? loadWord(control.mapping.view, ControlWord::changeRefused) : 0;
}

std::uint32_t changeRoom(const ControlBlock& control)
{
    if (control.mapping.view == nullptr)
        return 0;
    const RecordRing ring = changeRing(control.mapping.view);
    // Relaxed is enough for the write counter when the sending thread itself asks; the read
    // counter needs acquire because the bridge advances it.
    const std::uint32_t fill = ringFill(ringCounter(ring.writeCounter).load(std::memory_order_relaxed),
                                        ringCounter(ring.readCounter).load(std::memory_order_acquire));
    // The subtraction is unsigned: a fill of 9 in a ring of 8 would otherwise give 4294967295 free
    // places.
    return fill >= ring.capacity ? 0 : ring.capacity - fill;
}

std::uint32_t ignoredChanges(const ControlBlock& control)
{
    return control.mapping.view != nullptr ? loadWord(control.mapping.view, ControlWord::changeIgnored) : 0;
}

std::uint32_t lateChanges(const ControlBlock& control)
{
    return control.mapping.view != nullptr ? loadWord(control.mapping.view, ControlWord::changeLate) : 0;
}

bool nextValue(ControlBlock& control, ParameterRecord& value)
{
    return control.mapping.view != nullptr && takeRecord(valueRing(control.mapping.view), value, control.valuesLost);
}

ControlReply askBridge(ControlBlock& control, EngineBlock& block, ControlRequest kind, std::uint32_t slot,
                       std::uint32_t index, const std::string& text, int timeoutMs,
                       const std::atomic<bool>* abandon)
{
    ControlReply reply;
    if (!controlAttached(control)) {
        reply.unserved = true;
        return reply;
    }
    // Text too long for its field is answered here as badRequest, without the bridge being asked.
    if (text.size() > requestTextBytes) {
        reply.answered = true;
        reply.status = ControlAnswer::badRequest;
        return reply;
    }
    std::uint8_t* view = control.mapping.view;
    // Numbered before its words change: a bridge still reading the last
    // request (which this side gave up on) sees that and drops it.
    const std::uint32_t request = loadWord(view, ControlWord::requestCount) + 1;
    storeWord(view, ControlWord::requestStarted, request);
    // Keeps the new requestStarted ahead of the request words that follow it.
    std::atomic_thread_fence(std::memory_order_release);
    setControlText(view, true, text);
    storeWord(view, ControlWord::requestKind, static_cast<std::uint32_t>(kind));
    storeWord(view, ControlWord::requestSlot, slot);
    storeWord(view, ControlWord::requestIndex, index);
    // Publishes the request: its text, kind, slot and index must all be stored before this.
    storeWord(view, ControlWord::requestCount, request, std::memory_order_release);
    // A bridge asleep for want of input hears it now.
    wakeBridge(block);
    // Widened before multiplying: 3000 ms is 3000000000 ns, more than a 32-bit int holds.
    const std::int64_t deadline = steadyNanos() + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
        const std::uint32_t answered = loadWord(view, ControlWord::answerCount, std::memory_order_acquire);
        // Compared for equality, so a late answer to request 5, which timed out, does not pass for
        // the answer to request 6.
        if (answered == request)
            break;
        const std::int64_t now = steadyNanos();
        // Tested after the answer, so even a timeout of 0 looks once; the reply goes back with
        // none of its flags set.
        if (now >= deadline)
            return reply;
        if (abandon != nullptr && abandon->load(std::memory_order_acquire)) {
            reply.abandoned = true;
            return reply;
        }
        // The bridge wakes the word when it answers (Linux); elsewhere this
        // looks again every millisecond.
        waitOnSharedWord(wordAddress(view, ControlWord::answerCount), answered, std::min(deadline, now + 1000000));
    }
    reply.answered = true;
    reply.status = static_cast<ControlAnswer>(loadWord(view, ControlWord::answerStatus));
    reply.index = loadWord(view, ControlWord::answerIndex);
    // The float travels as its 32 bits in a word, so it is copied back rather than converted.
    const std::uint32_t bits = loadWord(view, ControlWord::answerValue);
    std::memcpy(&reply.value, &bits, sizeof bits);
    reply.text = controlText(view, false);
    return reply;
}

std::string describeReply(const ControlReply& reply)
{
    // Unserved and abandoned replies also have answered false, so they are told apart before that
    // test.
    if (reply.unserved)
        return "the bridge does not serve the control block";
    if (reply.abandoned)
        return "the bridge was stopped while it was asked";
    if (!reply.answered)
        return "the bridge did not answer";
    switch (reply.status) {
    case ControlAnswer::done: return "done";
    case ControlAnswer::noSuchSlot: return "no plug-in in that slot";
    case ControlAnswer::noSuchParameter: return "no such parameter";
    case ControlAnswer::valueRefused: return "the plug-in refuses that value";
    case ControlAnswer::cannotWrite: return "the bridge could not write the file";
    case ControlAnswer::badRequest: return "a request the bridge cannot take";
    }
    // Reached when the status word, cast unchecked from shared memory, matches none of the cases.
    return "an unknown answer";
}

}  // namespace tarvo::client
