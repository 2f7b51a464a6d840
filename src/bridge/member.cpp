#include "bridge/member.h"

#include "engine/juce_lifetime.h"
#include "job/diagnostic_line.h"
#include "job/host_settings.h"
#include "job/job_settings.h"
#include "protocol/block_signals.h"
#include "protocol/bridge_lines.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace tarvo {

namespace {

constexpr int magicPolls = 200;

void publishLatencies(std::uint8_t* view, const TarvoEngine& engine)
{
    const std::vector<std::int32_t> latencies = slotLatencies(engine);
    if (latencies.empty()) {
        postReport(view, 0, 0);
        return;
    }
    for (std::size_t i = 0; i < latencies.size(); ++i)
        postReport(view, static_cast<std::int32_t>(i), latencies[i]);
}

void writePreparedLine(const char* what, std::uint32_t rate, std::uint32_t block, const TarvoEngine& engine)
{
    writeDiagnosticFormat("[TarvoLoop] %s sr=%u block=%u latency=%u", what, rate, block,
                          static_cast<std::uint32_t>(totalLatency(engine)));
    if (rate == 0)
        writeDiagnosticLine("[TarvoLoop] sample rate 0: no plug-in loaded, audio passes through unchanged");
}

// A block size the slots can hold and the plug-ins can be prepared for.
bool servableBlockSize(std::uint32_t blockSize)
{
    return blockSize >= 1 && blockSize <= slotFrames;
}

// Rates that plug-ins are made for. A buggy engine's 10^8 Hz would reach
// prepareToPlay and crash plug-ins that size their buffers by the rate.
constexpr std::uint32_t lowestSampleRate = 8000;
constexpr std::uint32_t highestSampleRate = 768000;

bool servableSampleRate(std::uint32_t sampleRate)
{
    return sampleRate >= lowestSampleRate && sampleRate <= highestSampleRate;
}

// A format the engine asked for that is neither served nor refused yet:
// only the loop's own thread prepares it, between batches.
bool formatAwaited(const Serving& s)
{
    const std::uint32_t rate = loadWord(s.view, HeaderWord::sampleRate, std::memory_order_acquire);
    if (rate == 0)
        return false;
    const std::uint32_t block = loadWord(s.view, HeaderWord::blockSize, std::memory_order_acquire);
    if (rate == s.currentRate && block == s.currentBlock)
        return false;
    return !(s.haveRejected && rate == s.rejectedRate && block == s.rejectedBlock);
}

// Applies a new format request from the header between batches.
void followFormatRequest(Serving& s)
{
    const std::uint32_t rate = loadWord(s.view, HeaderWord::sampleRate, std::memory_order_acquire);
    if (rate == 0)
        return;
    const std::uint32_t block = loadWord(s.view, HeaderWord::blockSize, std::memory_order_acquire);
    // An engine changing the pair clears the rate, writes the block size,
    // then writes the new rate. A rate that moved while the block size was
    // read means the pair was caught half changed: look again next time.
    if (loadWord(s.view, HeaderWord::sampleRate, std::memory_order_relaxed) != rate)
        return;
    if (rate == s.currentRate && block == s.currentBlock) {
        // Back at the current format: a refused request made again later is
        // a new request, and is said again.
        s.haveRejected = false;
        return;
    }
    const bool blockOk = servableBlockSize(block);
    if (!blockOk || !servableSampleRate(rate)) {
        // Not applied; said once per distinct request, not once per iteration.
        if (!s.haveRejected || rate != s.rejectedRate || block != s.rejectedBlock) {
            if (!blockOk)
                writeDiagnosticFormat("[TarvoLoop] format request ignored sr=%u block=%u (block must be 1..256)", rate,
                                      block);
            else
                writeDiagnosticFormat("[TarvoLoop] format request ignored sr=%u block=%u (sample rate must be %u..%u)",
                                      rate, block, lowestSampleRate, highestSampleRate);
            s.haveRejected = true;
            s.rejectedRate = rate;
            s.rejectedBlock = block;
        }
        return;
    }
    s.currentRate = rate;
    s.currentBlock = block;
    // The engine side fills slots with the new size from now on.
    s.blockFrames = block;
    s.haveRejected = false;
    prepare(*s.engine, s.currentRate, static_cast<std::int32_t>(s.currentBlock));
    publishLatencies(s.view, *s.engine);
    writePreparedLine("re-prepared", s.currentRate, s.currentBlock, *s.engine);
}

void takeBatch(Serving& s, std::uint32_t want)
{
    std::uint32_t inRead = loadWord(s.view, HeaderWord::inRead);
    for (std::uint32_t k = 0; k < want; ++k) {
        const std::uint32_t slot = inRead & s.inMask;
        std::memcpy(s.batchLeft + k * s.blockFrames, inLeftSlot(s.view, slot), s.blockFrames * sizeof(float));
        std::memcpy(s.batchRight + k * s.blockFrames, inRightSlot(s.view, slot), s.blockFrames * sizeof(float));
        releaseInRead(s.view, ++inRead);
    }
}

void returnBatch(Serving& s, std::uint32_t want)
{
    for (std::uint32_t k = 0; k < want; ++k) {
        const std::uint32_t slot = loadWord(s.view, HeaderWord::outWrite) & s.outMask;
        std::memcpy(outLeftSlot(s.view, slot), s.batchLeft + k * s.blockFrames, s.blockFrames * sizeof(float));
        std::memcpy(outRightSlot(s.view, slot), s.batchRight + k * s.blockFrames, s.blockFrames * sizeof(float));
        publishOutputBlock(s.view);
        s.framesOut += s.blockFrames;
        postReport(s.view, progressCode, static_cast<std::int32_t>(static_cast<std::uint32_t>(s.framesOut)));
    }
}

// A plug-in that changed its latency while serving is restarted between
// batches; the engine learns the new figure from the report ring (the
// slot's latency entry, posted again) and from one line that also says from
// which output frame on it holds: the first one of the next batch.
void followLatencies(Serving& s)
{
    const std::vector<LatencyChange> changes = followLatencyChanges(*s.engine);
    for (const LatencyChange& change : changes) {
        char line[160];
        const std::size_t length = lines::formatLatencyShift(
            line, sizeof line,
            {change.slot, change.from, change.to, static_cast<std::uint32_t>(totalLatency(*s.engine)), s.framesOut});
        writeDiagnosticLine(line, length);
        postReport(s.view, static_cast<std::int32_t>(change.slot), change.to);
    }
}

void writePerfLine(Serving& s, std::int64_t now)
{
    char line[512];
    const std::uint32_t depth = ringFill(loadWord(s.view, HeaderWord::outWrite),
                                         loadWord(s.view, HeaderWord::outRead));
    std::size_t length = formatPerfLine(line, sizeof line, s.stats, now, depth);
    if (length > 0 && line[length - 1] == '\n')
        --length;
    writeDiagnosticLine(line, length);
    resetAfterPerfLine(s.stats);
}

// After outWrite moved (publishOutputBlock fenced before it): an engine
// that said it waits is woken.
void wakeEngine(const Serving& s)
{
    if (s.engineWaiting != nullptr) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (std::atomic_ref<std::uint32_t>(*s.engineWaiting).load(std::memory_order_seq_cst) == 0)
            return;
    }
    wakeBlockWord(s.view, HeaderWord::outWrite, s.wake.toEngine);
}

bool waitForMagic(std::uint8_t* view)
{
    for (int sleeps = 0; sleeps < magicPolls; ++sleeps) {
        if (loadWord(view, HeaderWord::magic, std::memory_order_acquire) == blockMagic)
            return true;
        sleepMilliseconds(10);
    }
    return loadWord(view, HeaderWord::magic, std::memory_order_acquire) == blockMagic;
}

int refuseBlock(Member& member, const char* line)
{
    writeDiagnosticLine(line);
    closeMapping(member.mapping);
    return exitBadBlock;
}

}  // namespace

int openMember(Member& member, const std::string& jobPath, const std::string& blockName)
{
    const std::string jobText = readJobText(jobPath);
    if (jobText.empty()) {
        writeDiagnosticLine("[TarvoLoop] cannot read job file");
        return exitUnreadableJob;
    }
    const JobSettings job = loadJobSettings(jobText);
    if (job.chainText.empty())
        writeDiagnosticLine("[TarvoLoop] no fx_chain in job (empty chain = passthrough)");

    if (!openMapping(member.mapping, blockName, sharedBlockBytes)) {
        writeDiagnosticLine("[TarvoLoop] cannot open SHM: " + blockName +
                            " (engine ph\xe1\xba\xa3i t\xe1\xba\xa1o tr\xc6\xb0\xe1\xbb\x9b\x63)");
        return exitBadBlock;
    }
    std::uint8_t* const view = member.mapping.view;
    if (!waitForMagic(view))
        return refuseBlock(member, "[TarvoLoop] SHM magic mismatch (engine ch\xc6\xb0\x61 init?)");
    if (loadWord(view, HeaderWord::inSlots) != inputSlotCount || loadWord(view, HeaderWord::outSlots) != outputSlotCount)
        return refuseBlock(member, "[TarvoLoop] slot count mismatch");
    // A block larger than a slot cannot be carried: the block has the wrong shape.
    const std::uint32_t headerBlock = loadWord(view, HeaderWord::blockSize);
    if (headerBlock > slotFrames) {
        writeDiagnosticFormat("[TarvoLoop] block size %u exceeds slot size %u", headerBlock, slotFrames);
        closeMapping(member.mapping);
        return exitBadBlock;
    }

    if (job.control)
        attachControl(member.control, blockName);

    member.serving = std::make_unique<Serving>();
    Serving& s = *member.serving;
    s.wake = openWakeEvents(blockName);
    // The plug-ins' message thread is this one, which loads them and runs
    // what they post to it between batches (pumpMessages).
    becomeMessageThread();
    member.engine = createEngine();
    member.engineMade = true;
    setChain(member.engine, job.chainText);
    std::vector<std::string> hostProblems;
    setHostSettings(member.engine, loadHostSettings(jobText, hostProblems));
    for (const std::string& problem : hostProblems)
        writeDiagnosticLine("[TarvoLoop] " + problem);

    s.view = view;
    s.engine = &member.engine;
    s.control = &member.control;
    s.jobSampleRate = job.jobSampleRate;
    s.jobBlockSize = job.jobBlockSize;
    // (On Windows the promise is kept through the input event, which only
    // an engine that made the events can set.)
    if (job.wakeUps && (sharedWordsWake() || s.wake.toBridge != -1))
        s.idleWaitNanos = wakeUpsIdleNanos;
    // A header rate no plug-in can be prepared for is not applied: the job's
    // rate serves, and the first iteration says that the request was refused.
    const std::uint32_t headerRate = loadWord(view, HeaderWord::sampleRate);
    s.currentRate = servableSampleRate(headerRate) ? headerRate : static_cast<std::uint32_t>(job.jobSampleRate);
    s.currentBlock = headerBlock != 0 ? headerBlock : static_cast<std::uint32_t>(job.jobBlockSize);
    s.blockFrames = s.currentBlock;
    // The masks of the capacities validated at attach (4 and 8), not a
    // second reading: by now the engine may have rewritten the words, and a
    // slot index must never leave the block whatever it writes.
    s.inMask = inputSlotCount - 1;
    s.outMask = outputSlotCount - 1;

    prepare(member.engine, s.currentRate, static_cast<std::int32_t>(s.currentBlock));
    writePreparedLine("prepared", s.currentRate, s.currentBlock, member.engine);
    publishLatencies(view, member.engine);

    storeWord(view, HeaderWord::ready, 1, std::memory_order_seq_cst);
    writeDiagnosticLine(lines::bridgeReady);
    return exitNormal;
}

void stopServing(Member& member)
{
    if (member.mapping.view == nullptr)
        return;
    storeWord(member.mapping.view, HeaderWord::ready, 0, std::memory_order_seq_cst);
    wakeBlockWord(member.mapping.view, HeaderWord::outWrite, member.serving ? member.serving->wake.toEngine : -1);
}

void closeMember(Member& member)
{
    if (member.engineMade)
        release(member.engine);
    if (member.serving)
        closeWakeEvents(member.serving->wake);
    detachControl(member.control);
    closeMapping(member.mapping);
}

void destroyMemberEngine(Member& member)
{
    if (member.engineMade)
        destroyEngine(member.engine);
    member.engineMade = false;
}

// What the plug-ins posted to their message thread, run as a host's main
// thread would: a plug-in that finishes loading there (a Windows one
// through a window of its own, say) is heard without an editor open.
// Where the system says messages wait (Windows), they may take long, so the
// stand-in serves meanwhile; elsewhere only JUCE's own come (a plug-in's
// restart notice), short, and they run in place.
void pumpMessages(Serving& s)
{
    const std::int64_t now = steadyNanos();
    if (now < s.nextPumpAt)
        return;
    s.nextPumpAt = now + messagePumpNanos;
    const ThreadMessages waiting = threadMessagesWaiting();
    if (waiting == ThreadMessages::none)
        return;
    if (waiting == ThreadMessages::unknown) {
        dispatchWaitingMessages(messagesPerPump);
        return;
    }
    const bool away = s.standIn != nullptr && leaveServing(*s.standIn);
    dispatchThreadMessages(messagesPerPump);
    if (away)
        returnToServing(*s.standIn);
}

void serveBetweenBatches(Serving& s)
{
    followFormatRequest(s);
    if (!requestWaiting(*s.control))
        return;
    // The plug-ins may take long over it (a large state): the blocks go on
    // meanwhile, on the stand-in.
    const bool away = s.standIn != nullptr && leaveServing(*s.standIn);
    answerRequest(*s.control, *s.engine, s.jobSampleRate, s.jobBlockSize);
    if (away)
        returnToServing(*s.standIn);
}

Step serveBatch(Serving& s)
{
    Step step;
    step.inWrite = acquireInWrite(s.view);
    if (formatAwaited(s)) {
        step.kind = Step::idle;  // blocks of the new format wait for it
        return step;
    }
    const std::uint32_t pending = ringFill(step.inWrite, loadWord(s.view, HeaderWord::inRead));
    const std::uint32_t want = std::min<std::uint32_t>(pending, inputSlotCount);
    // Acquire: the engine has finished reading an output slot before it
    // counts it read, so it may be rewritten.
    step.outRead = loadWord(s.view, HeaderWord::outRead, std::memory_order_acquire);
    const std::uint32_t room = ringRoom(loadWord(s.view, HeaderWord::outSlots), step.outRead,
                                        loadWord(s.view, HeaderWord::outWrite));
    if (room < want) {
        step.kind = Step::outputFull;  // no partial batch: every wanted block must fit
        return step;
    }
    if (pending == 0) {
        step.kind = Step::idle;
        return step;
    }
    step.kind = Step::served;
    const std::uint32_t firstBlock = loadWord(s.view, HeaderWord::inRead);
    takeBatch(s, want);
    takeChanges(*s.control, *s.engine, firstBlock, want, s.blockFrames, step.inWrite);
    const std::int64_t before = steadyNanos();
    process(*s.engine, s.batchLeft, s.batchRight, want * s.blockFrames);
    const std::int64_t after = steadyNanos();
    countProcessCall(s.stats, before, after, want);
    returnBatch(s, want);
    wakeEngine(s);
    publishValues(*s.control, *s.engine, firstBlock + want - 1, s.blockFrames);
    s.batchEnded = true;
    s.batchUncounted = true;
    return step;
}

void countBatch(Serving& s)
{
    if (!s.batchUncounted)
        return;
    s.batchUncounted = false;
    const std::int64_t end = steadyNanos();
    if (countBatchEnd(s.stats, end))
        writePerfLine(s, end);
}

void followBatches(Serving& s)
{
    if (!s.batchEnded)
        return;
    s.batchEnded = false;
    followLatencies(s);
    sayControlCounts(*s.control, steadyNanos());
    countBatch(s);
}

Step serveStep(Serving& s)
{
    serveBetweenBatches(s);
    pumpMessages(s);
    const Step step = serveBatch(s);
    followBatches(s);
    return step;
}

}  // namespace tarvo
