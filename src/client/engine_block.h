// The engine's side of one shared block: created and initialised here, owned
// by one EngineBlock that unmaps it and removes its name when it goes, on
// every path. Header words, the audio rings and the report ring, with the
// orderings the bridge relies on. No JUCE; the layout is the bridge's own
// (protocol/block_layout.h).
#pragma once

#include "client/session.h"  // BlockSetup, ChainLatencies
#include "platform/engine_side.h"
#include "platform/named_mapping.h"
#include "protocol/block_layout.h"
#include "protocol/word_access.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

// Move-only owner of a block: its destructor does what removeBlock does.
struct EngineBlock {
    NamedMapping mapping;  // its name and view
    WakeEvents events;  // Windows: the block's wake-up events (none elsewhere)
    // Wake the bridge after every change: push, pop, format request, stop
    // (see protocol/block_signals.h). A session then also opts its bridge in
    // to sleeping while no input comes ("wake_ups", private_job_file.h). false:
    // the plain protocol, as an engine that knows nothing of the wake-ups.
    bool signalBridge = true;
    // A member of a group: its bridge waits on the group's doorbell, so
    // waking this block's bridge rings that (see group_block.h).
    std::uint8_t* groupView = nullptr;
    std::uint32_t groupMember = 0;  // its index (0-based) in the group block

    EngineBlock() = default;
    EngineBlock(EngineBlock&& other) noexcept;
    EngineBlock& operator=(EngineBlock&& other) noexcept;
    EngineBlock(const EngineBlock&) = delete;
    EngineBlock& operator=(const EngineBlock&) = delete;
    ~EngineBlock();
};

// A name no other live block uses: prefix, process id, a per-process count.
std::string uniqueBlockName(const std::string& prefix);

// Creates a new block (never opens an existing one) and initialises it in
// the order the bridge relies on: everything else first, `magic` last. A
// block the record already held is removed first.
bool createBlock(EngineBlock& block, const std::string& name, const BlockSetup& setup);

// Unmaps the block and removes its name. Safe to call twice.
void removeBlock(EngineBlock& block);

// Header words: loadWord(block.mapping.view, word) and storeWord (protocol/word_access.h).

// Asks for another format. The pair is written so that the bridge never
// prepares a half-changed one: the rate is cleared (0 asks for nothing), the
// block size written, then the new rate. The bridge applies it between two
// batches, so blocks still in the input ring when it does are taken at the
// new block size: let the bridge take every pending block first (inputRoom
// back at 4, see inputDrained) and fill slots with the new size only once
// the request is made. Output already written keeps the old size.
void requestFormat(EngineBlock& block, std::uint32_t sampleRate, std::uint32_t blockSize);

// Clears `running`: the bridge answers by clearing `ready` and exiting.
void requestStop(EngineBlock& block);

// ---- audio rings ---------------------------------------------------------
// Input slots free for the engine (4 − pending).
std::uint32_t inputRoom(const EngineBlock& block);

// True once the bridge has taken every block pushed so far.
bool inputDrained(const EngineBlock& block);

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
// the timeout. The bridge wakes it as soon as a batch is out (Linux: the
// futex; Windows: the block's events); it looks again every millisecond
// whatever happens.
bool waitForOutput(const EngineBlock& block, int timeoutMs);

// Waits while outWrite still holds `seen`, until `deadline` at the latest.
// A group's member says so in the group block first: the group bridge
// wakes a member's outWrite only for an engine that waits on it (the group's
// completion is the usual wait).
void waitOnOutWrite(const EngineBlock& block, std::uint32_t seen, std::int64_t deadline);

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

// The latency report posted before `ready`, read from `cursor` on, right
// after `ready`. When entries were lost, `complete` is false and `total` 0
// here: the whole chain's figure is then the one of the bridge's prepared
// line (preparedLatency, client/bridge_lines.h), which openSession fills in.
// `chainSlots`: the slots of the job's chain (chainSlotsOf), beyond which a
// count the bridge wrote is not believed.
ChainLatencies readFirstLatencies(const EngineBlock& block, ReportCursor& cursor, std::size_t chainSlots);

}  // namespace tarvo::client
