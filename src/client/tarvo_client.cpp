/*
 * Lays out the shared block, moves audio and reports through its rings, and runs the bridge
 * process with one reader thread per output pipe. The rings work without locks: this side advances
 * its counter with a release store after touching a slot, and loads the bridge's counter with
 * acquire before using one. Counters run on freely through 2^32, so fills and slots come from
 * ringFill and ringSlot, not from plain comparison. Opening a session creates the block, starts
 * the bridge, waits for the ready word and reads the first latencies; closing asks the bridge to
 * stop, reaps it and then removes the block.
 */
#include "client/tarvo_client.h"

#include "protocol/block_signals.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tarvo::client {

namespace {

// Header words are 4 bytes each, so word 3 lies at byte 12. The bridge works on the same memory
// from another process, hence atomic access for each load and store.
std::atomic_ref<std::uint32_t> wordRef(const EngineBlock& block, HeaderWord word)
{
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(block.view + 4 * static_cast<std::size_t>(word)));
}

// Relaxed is enough for a counter that this side alone advances, such as inWrite; a word the
// bridge publishes needs acquire if data behind it is to be read.
std::uint32_t load(const EngineBlock& block, HeaderWord word, std::memory_order order = std::memory_order_relaxed)
{
    return wordRef(block, word).load(order);
}

void store(EngineBlock& block, HeaderWord word, std::uint32_t value, std::memory_order order = std::memory_order_relaxed)
{
    wordRef(block, word).store(value, order);
}

float* slotAt(const EngineBlock& block, std::size_t regionOffset, std::uint32_t slot)
{
    return reinterpret_cast<float*>(block.view + regionOffset + slotBytes * slot);
}

std::atomic<std::uint32_t> namesMade{0};

ReportEntry readReportEntry(const EngineBlock& block, std::uint32_t index)
{
    const std::size_t offset = reportRingOffset + reportEntryBytes * ringSlot(index, reportSlotCount);
    ReportEntry entry;
    entry.code = std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(block.view + offset)).load(std::memory_order_relaxed);
    entry.value = std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(block.view + offset + 4)).load(std::memory_order_relaxed);
    return entry;
}

}  // namespace

std::string uniqueBlockName(const std::string& prefix)
{
    // The process id keeps processes apart, the counter keeps calls within one process apart, and
    // the clock's remainder helps against a name left behind under a reused process id.
    return prefix + "_" + std::to_string(currentProcessId()) + "_" + std::to_string(namesMade.fetch_add(1)) + "_"
        + std::to_string(steadyNanos() % 1000000007);
}

bool createBlock(EngineBlock& block, const std::string& name, const BlockSetup& setup)
{
    PlatformMapping mapping = createNamedMapping(name, sharedBlockBytes);
    if (mapping.view == nullptr)
        return false;
    block.name = name;
    block.mapping = mapping;
    block.view = static_cast<std::uint8_t*>(mapping.view);
    std::memset(block.view, 0, sharedBlockBytes);

    for (const HeaderWord counter : {HeaderWord::inWrite, HeaderWord::inRead, HeaderWord::outWrite,
                                     HeaderWord::outRead, HeaderWord::reportCount})
        store(block, counter, setup.counterStart);
    store(block, HeaderWord::inSlots, setup.inSlots);
    store(block, HeaderWord::outSlots, setup.outSlots);
    store(block, HeaderWord::sampleRate, setup.sampleRate);
    store(block, HeaderWord::blockSize, setup.blockSize);
    store(block, HeaderWord::running, 1);
    // Published last, with release: a bridge that loads the magic with acquire then also sees the
    // counters and the format written above.
    if (setup.publishMagic)
        store(block, HeaderWord::magic, blockMagic, std::memory_order_release);
    return true;
}

void removeBlock(EngineBlock& block)
{
    if (block.mapping.view != nullptr || block.mapping.handle != -1)
        closeNamedMapping(block.mapping);
    if (!block.name.empty())
        removeNamedMapping(block.name);
    block = EngineBlock{};
}

std::uint32_t headerWord(const EngineBlock& block, HeaderWord word)
{
    return load(block, word, std::memory_order_acquire);
}

void setHeaderWord(EngineBlock& block, HeaderWord word, std::uint32_t value)
{
    store(block, word, value, std::memory_order_release);
}

void requestFormat(EngineBlock& block, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    // The block size first: a bridge that sees the new rate reads both.
    store(block, HeaderWord::blockSize, blockSize, std::memory_order_release);
    store(block, HeaderWord::sampleRate, sampleRate, std::memory_order_release);
}

void requestStop(EngineBlock& block)
{
    store(block, HeaderWord::running, 0, std::memory_order_release);
}

std::uint32_t inputRoom(const EngineBlock& block)
{
    // Acquire on inRead makes sure the bridge has finished with a slot before it is counted as
    // free and written over.
    const std::uint32_t pending = ringFill(load(block, HeaderWord::inWrite),
                                           load(block, HeaderWord::inRead, std::memory_order_acquire));
    return pending >= inputSlotCount ? 0 : inputSlotCount - pending;
}

void wakeBridge(EngineBlock& block)
{
    if (block.signalBridge)
        wakeBlockWord(block.view, HeaderWord::inWrite);
}

bool pushBlock(EngineBlock& block, const float* left, const float* right, std::uint32_t frames, bool wake)
{
    if (inputRoom(block) == 0 || frames == 0 || frames > slotFrames)
        return false;
    // This load and the store of inWrite + 1 below are not one atomic step, so only one thread may
    // push at a time.
    const std::uint32_t inWrite = load(block, HeaderWord::inWrite);
    const std::uint32_t slot = ringSlot(inWrite, inputSlotCount);
    std::memcpy(slotAt(block, inLeftOffset, slot), left, frames * sizeof(float));
    std::memcpy(slotAt(block, inRightOffset, slot), right, frames * sizeof(float));
    // The release store comes after both copies; moved up, it would let the bridge read a slot
    // that is half written.
    store(block, HeaderWord::inWrite, inWrite + 1, std::memory_order_release);
    if (wake)
        wakeBridge(block);
    return true;
}

std::uint32_t outputPending(const EngineBlock& block)
{
    return ringFill(load(block, HeaderWord::outWrite, std::memory_order_acquire), load(block, HeaderWord::outRead));
}

bool popBlock(EngineBlock& block, float* left, float* right, std::uint32_t frames)
{
    // Unlike pushBlock this accepts 0 frames, which drops the oldest block without copying it.
    if (outputPending(block) == 0 || frames > slotFrames)
        return false;
    const std::uint32_t outRead = load(block, HeaderWord::outRead);
    const std::uint32_t slot = ringSlot(outRead, outputSlotCount);
    std::memcpy(left, slotAt(block, outLeftOffset, slot), frames * sizeof(float));
    std::memcpy(right, slotAt(block, outRightOffset, slot), frames * sizeof(float));
    // Frees the slot for the bridge, so it must follow both copies.
    store(block, HeaderWord::outRead, outRead + 1, std::memory_order_release);
    if (block.signalBridge)
        wakeBlockWord(block.view, HeaderWord::outRead);
    return true;
}

bool waitForOutput(const EngineBlock& block, int timeoutMs)
{
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    for (;;) {
        const std::uint32_t outWrite = load(block, HeaderWord::outWrite, std::memory_order_acquire);
        if (ringFill(outWrite, load(block, HeaderWord::outRead)) > 0)
            return true;
        const std::int64_t now = steadyNanos();
        if (now >= deadline)
            return false;
        // Waits in steps of at most 1 ms and then reads the counters again, so a wake-up that is
        // missed delays the answer only briefly. The deadline shortens the last step.
        waitOnBlockWord(block.view, HeaderWord::outWrite, outWrite, std::min(deadline, now + 1000000));
    }
}

ReportCursor reportCursorAtEnd(const EngineBlock& block)
{
    ReportCursor cursor;
    cursor.next = load(block, HeaderWord::reportCount, std::memory_order_acquire);
    return cursor;
}

bool nextReport(const EngineBlock& block, ReportCursor& cursor, ReportEntry& entry)
{
    // The bridge writes entry c into slot c & 7 while reportCount still reads
    // c, and counts it afterwards. So entry `next` is safe to read only while
    // reportCount − next < 8: at 8, its slot may be half rewritten already.
    constexpr std::uint32_t readable = reportSlotCount - 1;
    for (;;) {
        const std::uint32_t count = load(block, HeaderWord::reportCount, std::memory_order_acquire);
        // Unsigned subtraction holds across the wrap: a count of 2 and a next of 4294967295 leave
        // 3 unread.
        const std::uint32_t unread = count - cursor.next;
        if (unread == 0)
            return false;
        // With count 20 and next 5, 15 are unread: 8 are added to lost, next moves to 13, and
        // entries 13 to 19 remain.
        if (unread > readable) {
            // Older entries have been (or are being) overwritten: go on from
            // the oldest one that is safe.
            cursor.lost += unread - readable;
            cursor.next = count - readable;
        }
        entry = readReportEntry(block, cursor.next);
        // If the bridge came round to this slot while we read it, the entry
        // may be torn: count it lost and go on with the next one.
        std::atomic_thread_fence(std::memory_order_acquire);
        // The fence keeps this load after the reads of the entry. For entry 13 a count of 21 gives
        // 8, and entry 21 shares its slot (both & 7 are 5), so the entry just read is dropped.
        if (load(block, HeaderWord::reportCount) - cursor.next > readable) {
            ++cursor.lost;
            ++cursor.next;
            continue;
        }
        ++cursor.next;
        return true;
    }
}

std::vector<std::int32_t> readFirstLatencies(const EngineBlock& block, ReportCursor& cursor)
{
    // Until it is given a block or a new format the bridge posts nothing
    // more after `ready`, so all of the last 8 entries are whole, even for a
    // chain of 8 slots (which nextReport, not knowing that, would count one
    // of as lost).
    const std::uint32_t count = headerWord(block, HeaderWord::reportCount);
    const std::uint32_t unread = count - cursor.next;
    // All 8 slots may be read here: with a count of 12 and a next of 0, 4 are lost and entries 4
    // to 11 are read.
    if (unread > reportSlotCount) {
        cursor.lost += unread - reportSlotCount;
        cursor.next = count - reportSlotCount;
    }
    std::vector<std::int32_t> latencies;
    for (; cursor.next != count; ++cursor.next) {
        const ReportEntry entry = readReportEntry(block, cursor.next);
        // Entries with a negative code are consumed without adding a latency. After a loss the
        // list can be shorter than the chain, so a position in it need not be the slot number.
        if (entry.code >= 0)
            latencies.push_back(entry.value);
    }
    return latencies;
}

// ---- the bridge process ---------------------------------------------------

namespace {

void readLines(BridgeProcess& bridge, std::intptr_t pipe, bool isErrors)
{
    char chunk[4096];
    std::string pending;
    for (;;) {
        const std::ptrdiff_t got = readChildPipe(pipe, chunk, sizeof chunk);
        if (got <= 0)
            break;
        if (!isErrors) {
            const std::lock_guard<std::mutex> lock(bridge.mutex);
            bridge.outText.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            // A Windows bridge writes its standard error in text mode: CRLF.
            const std::size_t length = end > 0 && pending[end - 1] == '\r' ? end - 1 : end;
            std::string line = pending.substr(0, length);
            pending.erase(0, end + 1);
            // Called without the lock, so the handler may ask for bridgeErrorLines; this line is
            // not among them yet. It must not wait for the bridge, as finishReaders would then
            // join the very thread it runs on.
            if (bridge.onLine)
                bridge.onLine(line);
            const std::lock_guard<std::mutex> lock(bridge.mutex);
            bridge.errLines.push_back(std::move(line));
        }
    }
    if (isErrors && !pending.empty()) {
        if (bridge.onLine)
            bridge.onLine(pending);
        const std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.errLines.push_back(pending);
    }
}

void finishReaders(BridgeProcess& bridge)
{
    // The readers still use the child's pipes, so they are joined before closeChild. joinable is
    // false for a reader that was never started.
    if (bridge.errReader.joinable())
        bridge.errReader.join();
    if (bridge.outReader.joinable())
        bridge.outReader.join();
    closeChild(bridge.child);
}

}  // namespace

std::vector<std::string> bridgeArguments(const std::string& jobPath, const std::string& blockName,
                                         std::uint32_t parentPid)
{
    std::vector<std::string> arguments{"--tarvo", jobPath, "--shm", blockName};
    if (parentPid != 0) {
        arguments.push_back("--parent");
        arguments.push_back(std::to_string(parentPid));
    }
    return arguments;
}

bool startBridge(BridgeProcess& bridge, const std::string& bridgePath,
                 const std::vector<std::string>& arguments, LineHandler onLine)
{
    // Set before the threads start, since they read it without the lock.
    bridge.onLine = std::move(onLine);
    bridge.finished = false;
    if (!spawnChild(bridge.child, bridgePath, arguments))
        return false;
    // Two readers, because a bridge blocked on a full pipe that nobody drains could not go on.
    // They hold a reference to bridge, so it must stay in place until they are joined.
    bridge.errReader = std::thread(readLines, std::ref(bridge), bridge.child.errPipe, true);
    bridge.outReader = std::thread(readLines, std::ref(bridge), bridge.child.outPipe, false);
    return true;
}

bool waitReady(const EngineBlock& block, BridgeProcess& bridge, int timeoutMs)
{
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    for (;;) {
        // Acquire, so that the reports posted before ready are visible to readFirstLatencies.
        if (load(block, HeaderWord::ready, std::memory_order_acquire) == 1)
            return true;
        if (waitBridge(bridge, 0) || steadyNanos() >= deadline)
            return false;
        sleepMilliseconds(2);
    }
}

bool waitBridge(BridgeProcess& bridge, int timeoutMs)
{
    // Once the child is reaped, its readers are joined and closeChild has run; later calls only
    // repeat the answer.
    if (bridge.finished)
        return true;
    if (!waitChild(bridge.child, timeoutMs, bridge.exit))
        return false;
    finishReaders(bridge);
    bridge.finished = true;
    return true;
}

void killBridge(BridgeProcess& bridge)
{
    if (bridge.finished || bridge.child.handle == -1)
        return;
    killChild(bridge.child);
    waitBridge(bridge, -1);
}

std::vector<std::string> bridgeErrorLines(BridgeProcess& bridge)
{
    // A copy is returned, as a reader may still be adding lines.
    const std::lock_guard<std::mutex> lock(bridge.mutex);
    return bridge.errLines;
}

std::string bridgeOutput(BridgeProcess& bridge)
{
    const std::lock_guard<std::mutex> lock(bridge.mutex);
    return bridge.outText;
}

// ---- a whole session --------------------------------------------------------

bool openSession(Session& session, const SessionOptions& options)
{
    const std::string name = uniqueBlockName(options.blockPrefix);
    if (!createBlock(session.block, name, options.block))
        return false;
    session.reports.next = options.block.counterStart;
    const std::uint32_t parent = options.watchParent ? currentProcessId() : 0;
    if (!startBridge(session.bridge, options.bridgePath, bridgeArguments(options.jobPath, name, parent), options.onLine)) {
        removeBlock(session.block);
        return false;
    }
    if (!waitReady(session.block, session.bridge, options.readyTimeoutMs)) {
        killBridge(session.bridge);
        removeBlock(session.block);
        return false;
    }
    session.latencies = readFirstLatencies(session.block, session.reports);
    return true;
}

ChildExit closeSession(Session& session, int timeoutMs)
{
    if (session.block.view != nullptr)
        requestStop(session.block);
    // Asked first, killed only after timeoutMs; a bridge that never started or is already reaped
    // skips both.
    if (!session.bridge.finished && session.bridge.child.handle != -1 && !waitBridge(session.bridge, timeoutMs))
        killBridge(session.bridge);
    removeBlock(session.block);
    return session.bridge.exit;
}

}  // namespace tarvo::client
