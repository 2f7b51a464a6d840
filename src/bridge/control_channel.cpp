/*
 * Carries parameter changes, moved values and requests between an engine and the plug-in chain
 * through a shared control block. Around each batch, takeChanges moves due records from the change
 * ring into the chain and publishValues writes what moved by itself to the value ring; between
 * batches answerRequest takes up one request and fills the answer words. attachControl must
 * succeed first: until then the view is null and the serving calls return at once. A state file is
 * written on a separate thread, and the `writing` flag keeps that thread and the serving thread
 * from both answering.
 */
#include "bridge/control_channel.h"

#include "bridge/change_route.h"
#include "job/diagnostic_line.h"
#include "protocol/control_access.h"
#include "protocol/midi_record.h"

#include <cstdio>
#include <cstring>
#include <system_error>

namespace tarvo {

namespace {

// Context handed through collectParameterValues to publishMoved: where to publish, and the block
// and frame stamped on each value. It lives on publishValues' stack, so it is good only during
// that call.
struct ValueSink {
    ControlChannel* control = nullptr;
    std::uint32_t block = 0;
    std::uint32_t frame = 0;
};

// The value ring is written without waiting for room; a true result from overwriteRecord is
// counted in valueOverwritten, where the engine side can see it.
void publish(ControlChannel& control, const ParameterRecord& record)
{
    if (overwriteRecord(valueRing(control.view), record))
        countWord(control.view, ControlWord::valueOverwritten);
}

void publishMoved(void* context, const ParameterValue& moved)
{
    ValueSink& sink = *static_cast<ValueSink*>(context);
    ParameterRecord record;
    record.slot = static_cast<std::uint32_t>(moved.slot);
    record.index = moved.index;
    record.value = moved.value;
    record.block = sink.block;
    record.frame = sink.frame;
    record.origin = static_cast<std::uint32_t>(moved.byAutomation ? ValueOrigin::automation : ValueOrigin::plugin);
    publish(*sink.control, record);
}

// Fills the answer words in plain stores and stores answerCount last, with release, so that a
// reader who sees its request number there with acquire also sees the status, index, value and
// text. It is called from the serving thread or from the state writer, never from both at once.
void answer(ControlChannel& control, std::uint32_t request, ControlAnswer status, std::uint32_t index = 0,
            float value = 0.0f, const std::string& text = {})
{
    std::uint8_t* view = control.view;
    storeWord(view, ControlWord::answerStatus, static_cast<std::uint32_t>(status));
    storeWord(view, ControlWord::answerIndex, index);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    storeWord(view, ControlWord::answerValue, bits);
    // Text that setControlText refuses is cut to answerTextBytes and stored again, so a long name
    // shortens the answer instead of losing it.
    if (!setControlText(view, false, text))
        setControlText(view, false, text.substr(0, answerTextBytes));
    storeWord(view, ControlWord::answerCount, request, std::memory_order_release);
    wakeSharedWord(wordAddress(view, ControlWord::answerCount));
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the condition so the file is closed even after a short write. Its
    // result counts too, because buffered bytes may reach the disk only then, and fail there.
    return std::fclose(file) == 0 && written;
}

// Returns before the request is answered, except on an empty path or when no thread can start:
// otherwise the writer thread answers once the file is closed.
void saveState(ControlChannel& control, TarvoEngine& engine, std::uint32_t request, const std::string& path,
               std::int32_t jobSampleRate, std::int32_t jobBlockSize)
{
    if (path.empty()) {
        answer(control, request, ControlAnswer::badRequest);
        return;
    }
    // The plug-ins give their state here, on the thread that serves them;
    // the disk gets it on a thread of its own, so that a slow disk never
    // holds up the next batch.
    std::string text = chainStateJob(engine, jobSampleRate, jobBlockSize);
    // The last writer has finished but is still joinable, and assigning over a joinable
    // std::thread ends the process. The join is short: answerRequest comes here only once
    // `writing` is false, which is the writer's last store.
    if (control.writer.joinable())
        control.writer.join();
    ControlChannel* channel = &control;
    // Set before the thread starts: a quick writer could otherwise clear the flag first, and the
    // late store would then block every further request.
    control.writing.store(true);
    try {
        control.writer = std::thread([channel, request, path, text = std::move(text)] {
            const bool written = writeFile(path, text);
            answer(*channel, request, written ? ControlAnswer::done : ControlAnswer::cannotWrite);
            // Cleared only after the answer is complete, since from here on the serving thread may
            // write the answer words again.
            channel->writing.store(false);
        });
    } catch (const std::system_error&) {
        control.writing.store(false);
        answer(control, request, ControlAnswer::cannotWrite);
    }
}

}  // namespace

bool attachControl(ControlChannel& control, const std::string& blockName)
{
    openMapping(control.mapping, blockName + controlBlockSuffix, controlBlockBytes);
    std::uint8_t* view = control.mapping.view;
    const char* problem = nullptr;
    if (view == nullptr)
        problem = "cannot open the control block";
    else if (loadWord(view, ControlWord::magic, std::memory_order_acquire) != controlMagic
             || loadWord(view, ControlWord::version) < oldestControlVersion
             || loadWord(view, ControlWord::version) > controlVersion
             || loadWord(view, ControlWord::changeCapacity) != changeCapacity
             || loadWord(view, ControlWord::valueCapacity) != valueCapacity)
        problem = "the control block has another shape";
    if (problem != nullptr) {
        writeDiagnosticLine(std::string("[TarvoLoop] ") + problem + " " + blockName +
                            ".ctl: parameters stay as the job sets them");
        closeMapping(control.mapping);
        return false;
    }
    control.view = view;
    control.version = loadWord(view, ControlWord::version);
    // Starts from the last answered request, not the last posted one: with requestCount 1 and
    // answerCount 0, the request posted before the bridge attached still counts as waiting.
    control.requestTaken = loadWord(view, ControlWord::answerCount);
    storeWord(view, ControlWord::attached, 1, std::memory_order_release);
    writeDiagnosticLine("[TarvoLoop] control block attached");
    return true;
}

void detachControl(ControlChannel& control)
{
    // The writer answers through the view, so it must be done before the view is cleared and
    // unmapped.
    if (control.writer.joinable())
        control.writer.join();
    if (control.view != nullptr)
        storeWord(control.view, ControlWord::attached, 0, std::memory_order_release);
    control.view = nullptr;
    closeMapping(control.mapping);
}

void takeChanges(ControlChannel& control, TarvoEngine& engine, std::uint32_t firstBlock, std::uint32_t blocks,
                 std::uint32_t blockFrames, std::uint32_t newestPosted)
{
    if (control.view == nullptr)
        return;
    const RecordRing ring = changeRing(control.view);
    std::uint32_t read = 0;
    const std::uint32_t waiting = recordsWaiting(ring, read);
    std::uint32_t taken = 0;
    // `taken` counts the records finished with, dropped ones included; a break leaves the current
    // record and all behind it in the ring, which keeps their order. With firstBlock 100, two
    // blocks of 128 frames and newestPosted 101, block 101 frame 5 lands at batch frame 133, block
    // 99 at frame 0, and block 102 stops the loop.
    for (; taken < waiting; ++taken) {
        const ParameterRecord record = loadRecord(ring, read + taken);
        const RoutedChange routed = routeChange(record, firstBlock, blocks, blockFrames, newestPosted);
        if (routed.route == ChangeRoute::wait)
            break;
        if (routed.route == ChangeRoute::farAhead || routed.route == ChangeRoute::badFrame) {
            ++(routed.route == ChangeRoute::farAhead ? control.counts.block : control.counts.frame);
            continue;
        }
        const bool late = routed.route == ChangeRoute::late;
        if (late)
            ++control.counts.late;
        const std::uint32_t frame = routed.frame;
        // A MIDI event travels in the same ring, its bytes packed into `index`, so it keeps its
        // place among the parameter changes. It is not published as a value.
        if (record.slot == midiEventSlot) {
            MidiBytes midi;
            if (!unpackMidi(record.index, midi)) {
                ++control.counts.unusable;
                continue;
            }
            if (!queueMidiEvent(engine, MidiEventAt{{midi.bytes[0], midi.bytes[1], midi.bytes[2]}, midi.size, frame}))
                break;  // the call is full: the event goes with the next batch, late
            continue;
        }
        const ChangeQueued queued = queueParameterChange(engine, ParameterChange{record.slot, record.index, record.value, frame});
        if (queued == ChangeQueued::full)
            break;  // the slot takes it after this batch, and it is not lost
        if (queued == ChangeQueued::unusable) {
            ++control.counts.unusable;
            continue;
        }
        ParameterRecord applied = record;
        applied.origin = static_cast<std::uint32_t>(ValueOrigin::engine);
        // The echoed value carries the position where it took effect, so a late change is
        // restamped with the start of this batch.
        if (late) {
            applied.block = firstBlock;
            applied.frame = 0;
        }
        publish(control, applied);
    }
    // One release after the loop frees exactly the records consumed.
    releaseRecords(ring, read + taken);
    const ControlCounts& c = control.counts;
    storeWord(control.view, ControlWord::changeIgnored, c.unusable + c.frame + c.block);
    storeWord(control.view, ControlWord::changeLate, c.late);
}

void publishValues(ControlChannel& control, TarvoEngine& engine, std::uint32_t lastBlock, std::uint32_t blockFrames)
{
    if (control.view == nullptr)
        return;
    // Moved values are stamped with the last frame of the batch's last block, such as 127 for 128
    // frames; the test for zero keeps the unsigned subtraction from wrapping.
    ValueSink sink{&control, lastBlock, blockFrames > 0 ? blockFrames - 1 : 0};
    collectParameterValues(engine, publishMoved, &sink);
}

bool requestWaiting(const ControlChannel& control)
{
    // Compared for inequality, not order, so the count may wrap round.
    return control.view != nullptr && !control.writing.load()
           && loadWord(control.view, ControlWord::requestCount, std::memory_order_acquire) != control.requestTaken;
}

void answerRequest(ControlChannel& control, TarvoEngine& engine, std::int32_t jobSampleRate, std::int32_t jobBlockSize)
{
    // An engine that asks again before a state file is answered waits for
    // that answer first: only one thread ever writes the answer.
    if (control.view == nullptr || control.writing.load())
        return;
    std::uint8_t* view = control.view;
    const std::uint32_t request = loadWord(view, ControlWord::requestCount, std::memory_order_acquire);
    if (request == control.requestTaken)
        return;
    // Marked as taken before anything is checked, so a request that is refused or abandoned below
    // is not tried again on the next pass.
    control.requestTaken = request;
    const std::uint32_t kind = loadWord(view, ControlWord::requestKind);
    const std::size_t slot = loadWord(view, ControlWord::requestSlot);
    const std::uint32_t index = loadWord(view, ControlWord::requestIndex);
    const std::string text = controlText(view, true);
    // An engine that gave up waiting may be writing its next request over
    // this one: what was read may be the kind of one and the text of the
    // other, and is not acted on.
    std::atomic_thread_fence(std::memory_order_acquire);
    // A requestStarted that differs from the count read above means a newer request is being
    // written; this one gets no answer, and the newer one is taken up when its count arrives.
    // Blocks below version 2 go without this test.
    if (control.version >= 2 && loadWord(view, ControlWord::requestStarted) != request)
        return;
    if (kind == static_cast<std::uint32_t>(ControlRequest::saveState)) {
        saveState(control, engine, request, text, jobSampleRate, jobBlockSize);
        return;
    }
    // saveState is dealt with above because it names no slot; the kinds left form one range, and
    // all of them need a plug-in in the slot.
    if (kind < static_cast<std::uint32_t>(ControlRequest::findParameter)
        || kind > static_cast<std::uint32_t>(ControlRequest::readParameter)) {
        answer(control, request, ControlAnswer::badRequest);
        return;
    }
    if (!slotHasPlugin(engine, slot)) {
        answer(control, request, ControlAnswer::noSuchSlot);
        return;
    }
    std::uint32_t found = index;
    if (kind == static_cast<std::uint32_t>(ControlRequest::findParameter)) {
        const std::optional<std::uint32_t> named = parameterIndexNamed(engine, slot, text);
        if (!named) {
            answer(control, request, ControlAnswer::noSuchParameter);
            return;
        }
        found = *named;
    }
    // Also the test that the index exists, for an index the engine sent as well as one found by
    // name.
    const std::optional<ParameterNow> now = parameterNow(engine, slot, found);
    if (!now) {
        answer(control, request, ControlAnswer::noSuchParameter);
        return;
    }
    if (kind == static_cast<std::uint32_t>(ControlRequest::valueForText)) {
        const std::optional<float> value = normalisedForText(engine, slot, found, text);
        if (!value)
            answer(control, request, ControlAnswer::valueRefused, found);
        else
            answer(control, request, ControlAnswer::done, found, *value);
        return;
    }
    // Finding returns the index with the value and its text; reading returns name, text and label
    // in one string, parted by newlines.
    if (kind == static_cast<std::uint32_t>(ControlRequest::findParameter))
        answer(control, request, ControlAnswer::done, found, now->value, now->text);
    else
        answer(control, request, ControlAnswer::done, found, now->value, now->name + "\n" + now->text + "\n" + now->label);
}

void sayControlCounts(ControlChannel& control, std::int64_t now)
{
    // `now` is in nanoseconds. Returning early leaves `said` alone, so what happens within the
    // second is added to the next line.
    if (control.view == nullptr || now - control.lastLine < 1000000000)
        return;
    const ControlCounts& c = control.counts;
    const ControlCounts& s = control.said;
    if (c.unusable == s.unusable && c.frame == s.frame && c.block == s.block && c.late == s.late)
        return;
    // The line gives what is new since the last one, not totals: unusable going from 3 to 5 is
    // reported as 2.
    const std::uint32_t ignored = (c.unusable - s.unusable) + (c.frame - s.frame) + (c.block - s.block);
    writeDiagnosticFormat(
        "[TarvoLoop] parameter changes ignored=%u (no such slot, parameter or value=%u, frame beyond its "
        "block=%u, block far ahead=%u) late=%u",
        ignored, c.unusable - s.unusable, c.frame - s.frame, c.block - s.block, c.late - s.late);
    control.said = control.counts;
    control.lastLine = now;
}

}  // namespace tarvo
