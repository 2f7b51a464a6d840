// Engine-side client of tarvo_bridge: create and initialise a shared block,
// start the bridge as a child, stream audio through the rings, read reports,
// stop the bridge and remove the block. No JUCE; the block layout is the one
// the bridge itself is built from (protocol/block_layout.h).
#pragma once

#include "platform/engine_side.h"
#include "protocol/block_layout.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::client {

// What the engine writes into the header before it publishes `magic`.
struct BlockSetup {
    std::uint32_t sampleRate = 0;     // 0 = the job's rate
    std::uint32_t blockSize = 0;      // 0 = the job's block size; else 1..256
    std::uint32_t counterStart = 0;   // starting value of every ring counter
    std::uint32_t inSlots = inputSlotCount;
    std::uint32_t outSlots = outputSlotCount;
    bool publishMagic = true;         // false leaves the block "not initialised"
};

struct EngineBlock {
    std::string name;
    PlatformMapping mapping;
    std::uint8_t* view = nullptr;
    // Wake the bridge after every push and pop (Linux; see
    // protocol/block_signals.h). false: the plain protocol, as an engine
    // that knows nothing of the wake-ups.
    bool signalBridge = true;
};

// A name no other live block uses: prefix, process id, a per-process count.
std::string uniqueBlockName(const std::string& prefix);

// Creates a new block (never opens an existing one) and initialises it in
// the order the bridge relies on: everything else first, `magic` last.
bool createBlock(EngineBlock& block, const std::string& name, const BlockSetup& setup);

// Unmaps and removes the block's name. Safe to call twice.
void removeBlock(EngineBlock& block);

// ---- header words --------------------------------------------------------
std::uint32_t headerWord(const EngineBlock& block, HeaderWord word);
void setHeaderWord(EngineBlock& block, HeaderWord word, std::uint32_t value);

// Asks for another format; the bridge applies the pair between batches.
void requestFormat(EngineBlock& block, std::uint32_t sampleRate, std::uint32_t blockSize);

// Clears `running`: the bridge answers by clearing `ready` and exiting.
void requestStop(EngineBlock& block);

// ---- audio rings ---------------------------------------------------------
// Input slots free for the engine (4 − pending).
std::uint32_t inputRoom(const EngineBlock& block);

// Writes one block of `frames` (1..256) samples per channel; false when the
// input ring already holds 4 pending blocks. Then wakes the bridge (see
// EngineBlock::signalBridge), unless `wake` is false: an engine that posts
// several blocks at once wakes it once after the last, with wakeBridge, so
// that the bridge finds them all in one batch.
bool pushBlock(EngineBlock& block, const float* left, const float* right, std::uint32_t frames, bool wake = true);
void wakeBridge(EngineBlock& block);

// Output blocks waiting for the engine.
std::uint32_t outputPending(const EngineBlock& block);

// Reads the oldest output block; false when none is waiting.
bool popBlock(EngineBlock& block, float* left, float* right, std::uint32_t frames);

// Waits until an output block is waiting, `timeoutMs` at the most; false at
// the timeout. On Linux the bridge wakes it as soon as a batch is out;
// elsewhere it looks again every millisecond.
bool waitForOutput(const EngineBlock& block, int timeoutMs);

// ---- report ring ---------------------------------------------------------
struct ReportCursor {
    std::uint32_t next = 0;  // the reportCount value of the next entry to read
    std::uint64_t lost = 0;  // entries overwritten before they were read
};

// A cursor that starts at the entries posted from now on.
ReportCursor reportCursorAtEnd(const EngineBlock& block);

// The next entry, if one was posted; skips (and counts) overwritten ones. An
// entry 8 behind reportCount counts as overwritten: the bridge may be
// rewriting its slot at that very moment.
bool nextReport(const EngineBlock& block, ReportCursor& cursor, ReportEntry& entry);

// The latency report posted before `ready` (one entry per chain slot), read
// from `cursor` on, right after `ready`.
std::vector<std::int32_t> readFirstLatencies(const EngineBlock& block, ReportCursor& cursor);

// ---- the bridge process --------------------------------------------------
using LineHandler = std::function<void(const std::string& line)>;

struct BridgeProcess {
    ChildProcess child;
    std::thread errReader;
    std::thread outReader;
    std::mutex mutex;                    // guards the two fields below
    std::vector<std::string> errLines;   // every standard-error line, in order
    std::string outText;                 // whatever it wrote to standard output
    LineHandler onLine;                  // also called per line, on a reader thread
    bool finished = false;
    ChildExit exit;
};

// The bridge's command line for a job, a block and (0 = none) a parent pid.
std::vector<std::string> bridgeArguments(const std::string& jobPath, const std::string& blockName,
                                         std::uint32_t parentPid);

// Every bridge started here must end with waitBridge (returning true) or
// killBridge before its record goes: those join the output readers.
bool startBridge(BridgeProcess& bridge, const std::string& bridgePath,
                 const std::vector<std::string>& arguments, LineHandler onLine = {});

// Polls until `ready` is 1 (true), or the bridge ended or the time ran out.
bool waitReady(const EngineBlock& block, BridgeProcess& bridge, int timeoutMs);

// Waits for the bridge to end (negative: forever); true once it has, with
// its output fully collected and `bridge.exit` filled in.
bool waitBridge(BridgeProcess& bridge, int timeoutMs);

// Kills the bridge if it still runs and reaps it; always leaves no child.
void killBridge(BridgeProcess& bridge);

std::vector<std::string> bridgeErrorLines(BridgeProcess& bridge);
std::string bridgeOutput(BridgeProcess& bridge);

// ---- a whole session -----------------------------------------------------
struct SessionOptions {
    std::string bridgePath;          // the tarvo_bridge executable
    std::string jobPath;
    std::string blockPrefix = "tarvo";
    BlockSetup block;
    bool watchParent = true;         // pass our own pid as --parent
    int readyTimeoutMs = 30000;
    LineHandler onLine;
};

struct Session {
    EngineBlock block;
    BridgeProcess bridge;
    std::vector<std::int32_t> latencies;  // the first latency report, slot order
    ReportCursor reports;                 // continues after that report
};

// Creates the block, starts the bridge, waits for `ready` and collects the
// latency entries posted before it. False (with everything undone) otherwise.
bool openSession(Session& session, const SessionOptions& options);

// Stops the bridge (running = 0), waits for it, kills it if it does not end
// in time, and removes the block. Returns the bridge's exit.
ChildExit closeSession(Session& session, int timeoutMs = 10000);

}  // namespace tarvo::client
