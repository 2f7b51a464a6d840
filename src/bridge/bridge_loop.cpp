#include "bridge/bridge_loop.h"

#include "bridge/control_channel.h"
#include "bridge/heartbeat.h"
#include "bridge/loop_stats.h"
#include "bridge/shared_block.h"
#include "engine/tarvo_engine.h"
#include "job/host_settings.h"
#include "job/job_settings.h"
#include "platform/platform.h"
#include "protocol/block_signals.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvo {

namespace {

constexpr std::int64_t idleSleepNanos = 1000000;
// With an engine that wakes the bridge after every change ("wake_ups" in
// its job) an empty input ring is waited on this long: a wake it forgot
// costs latency, never a hang.
constexpr std::int64_t wakeUpsIdleNanos = 100000000;
constexpr int magicPolls = 200;

// Every diagnostic is one flushed line on standard error.
void writeLine(const char* text)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void writeBytes(const std::string& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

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
    std::fprintf(stderr, "[TarvoLoop] %s sr=%u block=%u latency=%u\n", what, rate, block,
                 static_cast<std::uint32_t>(totalLatency(engine)));
    std::fflush(stderr);
    if (rate == 0)
        writeLine("[TarvoLoop] sample rate 0: no plug-in loaded, audio passes through unchanged");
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

// The state of one serving run, on the loop's thread.
struct Serving {
    std::uint8_t* view = nullptr;
    TarvoEngine* engine = nullptr;
    std::uint32_t parentPid = 0;
    ProcessWatch parent;
    WakeEvents wake;  // Windows: the engine's wake-up events, if it made them
    std::int64_t idleWaitNanos = idleSleepNanos;
    std::uint32_t blockFrames = 0;
    std::uint32_t currentRate = 0;
    std::uint32_t currentBlock = 0;
    std::uint32_t inMask = 0;
    std::uint32_t outMask = 0;
    std::uint64_t framesOut = 0;  // since attach (progress entries carry the low 32 bits)
    std::uint32_t rejectedRate = 0;
    std::uint32_t rejectedBlock = 0;
    bool haveRejected = false;
    ControlChannel* control = nullptr;  // parameters moved while serving, when the engine asked
    std::int32_t jobSampleRate = 0;
    std::int32_t jobBlockSize = 0;
    LoopStats stats;
    float batchLeft[4 * slotFrames] = {};
    float batchRight[4 * slotFrames] = {};
};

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
                std::fprintf(stderr, "[TarvoLoop] format request ignored sr=%u block=%u (block must be 1..256)\n", rate,
                             block);
            else
                std::fprintf(stderr, "[TarvoLoop] format request ignored sr=%u block=%u (sample rate must be %u..%u)\n",
                             rate, block, lowestSampleRate, highestSampleRate);
            std::fflush(stderr);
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
        std::fprintf(stderr, "[TarvoLoop] latency changed slot=%zu from=%d to=%d latency=%u at=%llu\n", change.slot,
                     change.from, change.to, static_cast<std::uint32_t>(totalLatency(*s.engine)),
                     static_cast<unsigned long long>(s.framesOut));
        std::fflush(stderr);
        postReport(s.view, static_cast<std::int32_t>(change.slot), change.to);
    }
}

void writePerfLine(Serving& s, std::int64_t now)
{
    char line[512];
    const std::uint32_t depth = ringFill(loadWord(s.view, HeaderWord::outWrite),
                                         loadWord(s.view, HeaderWord::outRead));
    const std::size_t length = formatPerfLine(line, sizeof line, s.stats, now, depth);
    std::fwrite(line, 1, length, stderr);
    std::fflush(stderr);
    resetAfterPerfLine(s.stats);
}

// Main-loop step 8: the engine clears `running` to stop the bridge; the
// system's stop request (SIGTERM, SIGINT) is taken the same way.
bool keepServing(const Serving& s)
{
    if (stopRequested()) {
        writeLine("[TarvoLoop] stop signal \xe2\x80\x94 exiting");
        return false;
    }
    return loadWord(s.view, HeaderWord::running) != 0;
}

// What one serving step found.
struct Step {
    enum Kind { served, idle, outputFull } kind = idle;
    std::uint32_t inWrite = 0;  // the words as the step read them, for a wait on them
    std::uint32_t outRead = 0;
};

// Serves what the block has pending: a format request, a control request,
// and one batch when input is pending and the output ring takes all of it.
// Never waits: whoever runs the step decides how to wait for the next.
Step serveStep(Serving& s)
{
    followFormatRequest(s);
    answerRequest(*s.control, *s.engine, s.jobSampleRate, s.jobBlockSize);

    Step step;
    step.inWrite = acquireInWrite(s.view);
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
    wakeBlockWord(s.view, HeaderWord::outWrite, s.wake.toEngine);
    publishValues(*s.control, *s.engine, firstBlock + want - 1, s.blockFrames);
    followLatencies(s);
    const std::int64_t end = steadyNanos();
    sayControlCounts(*s.control, end);
    if (countBatchEnd(s.stats, end))
        writePerfLine(s, end);
    return step;
}

// One pass of the main loop; false once the loop must end.
bool serveOnce(Serving& s)
{
    if (s.parentPid != 0 && !watchedProcessAlive(s.parent)) {
        writeLine("[TarvoLoop] parent gone \xe2\x80\x94 exiting");
        return false;
    }
    const Step step = serveStep(s);
    // Either wait ends 1 ms from now at the latest, as a plain sleep would;
    // an engine that wakes the word (or has already moved it) ends it at once.
    // Only for an engine that promised its wake-ups does an empty input ring
    // wait longer; a full output ring, which a working engine is emptying,
    // keeps the 1 ms.
    if (step.kind == Step::outputFull) {
        ++s.stats.outFull;
        waitOnBlockWord(s.view, HeaderWord::outRead, step.outRead, steadyNanos() + idleSleepNanos, s.wake.toBridge);
    } else if (step.kind == Step::idle) {
        ++s.stats.idle;
        waitOnBlockWord(s.view, HeaderWord::inWrite, step.inWrite, steadyNanos() + s.idleWaitNanos, s.wake.toBridge);
    }
    return keepServing(s);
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

}  // namespace

int runBridgeLoop(const std::string& jobPath, const std::string& blockName, std::uint32_t parentPid)
{
    std::fputs("[TarvoLoop] start job=", stderr);
    writeBytes(jobPath);
    std::fputs(" shm=", stderr);
    writeBytes(blockName);
    std::fprintf(stderr, " parent=%u\n", parentPid);
    std::fflush(stderr);

    const std::string jobText = readJobText(jobPath);
    if (jobText.empty()) {
        writeLine("[TarvoLoop] cannot read job file");
        return exitUnreadableJob;
    }
    const JobSettings job = loadJobSettings(jobText);
    if (job.chainText.empty())
        writeLine("[TarvoLoop] no fx_chain in job (empty chain = passthrough)");

    std::unique_ptr<SharedBlockMapping> mapping = attachSharedBlock(blockName);
    if (!mapping) {
        std::fputs("[TarvoLoop] cannot open SHM: ", stderr);
        writeBytes(blockName);
        writeLine(" (engine ph\xe1\xba\xa3i t\xe1\xba\xa1o tr\xc6\xb0\xe1\xbb\x9b\x63)");
        return exitBadBlock;
    }
    std::uint8_t* const view = mapping->view;

    if (!waitForMagic(view)) {
        writeLine("[TarvoLoop] SHM magic mismatch (engine ch\xc6\xb0\x61 init?)");
        detachSharedBlock(std::move(mapping));
        return exitBadBlock;
    }
    if (loadWord(view, HeaderWord::inSlots) != inputSlotCount || loadWord(view, HeaderWord::outSlots) != outputSlotCount) {
        writeLine("[TarvoLoop] slot count mismatch");
        detachSharedBlock(std::move(mapping));
        return exitBadBlock;
    }
    // A block larger than a slot cannot be carried: the block has the wrong shape.
    const std::uint32_t headerBlock = loadWord(view, HeaderWord::blockSize);
    if (headerBlock > slotFrames) {
        std::fprintf(stderr, "[TarvoLoop] block size %u exceeds slot size %u\n", headerBlock, slotFrames);
        std::fflush(stderr);
        detachSharedBlock(std::move(mapping));
        return exitBadBlock;
    }

    ControlChannel control;
    if (job.control)
        attachControl(control, blockName);

    ProcessWatch parent = parentPid != 0 ? watchProcess(parentPid) : ProcessWatch{};
    WakeEvents wake = openWakeEvents(blockName);
    const TimerSetting timer = raiseTimerResolution();
    raiseThreadPriority();

    TarvoEngine engine = createEngine();
    setChain(engine, job.chainText);
    std::vector<std::string> hostProblems;
    setHostSettings(engine, loadHostSettings(jobText, hostProblems));
    for (const std::string& problem : hostProblems) {
        std::fputs("[TarvoLoop] ", stderr);
        writeLine(problem.c_str());
    }

    // Large enough to live off the stack: the staging buffers are 8 KiB.
    auto serving = std::make_unique<Serving>();
    Serving& s = *serving;
    s.view = view;
    s.engine = &engine;
    s.parentPid = parentPid;
    s.parent = parent;
    s.wake = wake;
    s.control = &control;
    s.jobSampleRate = job.jobSampleRate;
    s.jobBlockSize = job.jobBlockSize;
    // (On Windows the promise is kept through the input event, which only
    // an engine that made the events can set.)
    if (job.wakeUps && (sharedWordsWake() || wake.toBridge != -1))
        s.idleWaitNanos = wakeUpsIdleNanos;
    // A header rate no plug-in can be prepared for is not applied: the job's
    // rate serves, and the first iteration says that the request was refused.
    const std::uint32_t headerRate = loadWord(view, HeaderWord::sampleRate);
    s.currentRate = servableSampleRate(headerRate) ? headerRate : static_cast<std::uint32_t>(job.jobSampleRate);
    s.currentBlock = headerBlock != 0 ? headerBlock : static_cast<std::uint32_t>(job.jobBlockSize);
    s.blockFrames = s.currentBlock;

    prepare(engine, s.currentRate, static_cast<std::int32_t>(s.currentBlock));
    writePreparedLine("prepared", s.currentRate, s.currentBlock, engine);
    publishLatencies(view, engine);

    storeWord(view, HeaderWord::ready, 1, std::memory_order_seq_cst);
    writeLine("[TarvoLoop] ready");

    int exitCode = exitNormal;
    // Sleeping long, the loop would notice a dead engine late: then the
    // heartbeat thread waits on the engine's end between its beats and wakes
    // the loop as soon as the engine is gone.
    HeartbeatThread heartbeat;
    const bool watching = s.idleWaitNanos != idleSleepNanos && parentPid != 0;
    if (!(watching ? startHeartbeatWatchingParent(heartbeat, view, s.parent, wake.toBridge)
                   : startHeartbeat(heartbeat, view))) {
        writeLine("[TarvoLoop] cannot start heartbeat thread");
        exitCode = exitNoHeartbeat;
    } else {
        // The masks of the capacities validated at attach (4 and 8), not a
        // second reading: by now the engine may have rewritten the words,
        // and a slot index must never leave the block whatever it writes.
        s.inMask = inputSlotCount - 1;
        s.outMask = outputSlotCount - 1;
        resetLoopStats(s.stats, steadyNanos());
        if (keepServing(s)) {
            while (serveOnce(s)) {
            }
        }
    }

    storeWord(view, HeaderWord::ready, 0, std::memory_order_seq_cst);
    // An engine asleep on outWrite learns now, not at its deadline, that no
    // more output comes.
    wakeBlockWord(view, HeaderWord::outWrite, wake.toEngine);
    joinHeartbeat(heartbeat);
    release(engine);
    closeWakeEvents(wake);
    stopWatching(parent);
    detachControl(control);
    detachSharedBlock(std::move(mapping));
    restoreTimerResolution(timer);
    std::fprintf(stderr, "[TarvoLoop] exit processed=%llu\n", static_cast<unsigned long long>(s.stats.procBlocks));
    std::fflush(stderr);
    destroyEngine(engine);
    return exitCode;
}

}  // namespace tarvo
