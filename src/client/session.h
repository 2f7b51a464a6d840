/// @file
/// A bridge serving one shared block, made ready and torn down as one: the
/// lowest level of the client library, for an engine that streams blocks
/// itself. Most engines want an offline render (offline_render.h) or a live
/// chain (live_chain.h) instead, which are built on it.
#pragma once

#include "platform/child_exit.h"
#include "protocol/block_layout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The client library: what an engine calls to run plug-in chains in
/// tarvo_bridge processes (an offline render, live chains and racks, or a
/// session for an engine that streams blocks itself).
namespace tarvo::client {

/// How a session, a stream or a render ended.
enum class RenderEnd {
    done,          ///< It did what was asked.
    bridgeFailed,  ///< The bridge did not start, or ended on its own with an exit code.
    crashed,       ///< The bridge died of a fault; its `[CRASH]` line tells where.
    hung,          ///< No output while blocks were pending, its heartbeat stopped, or it never got ready.
    chainFailed,   ///< A slot or a preset did not load (and that was not allowed).
    interrupted,   ///< The caller's `stopRequested` said so.
};

/// Called with each line the bridge writes to its standard error, without
/// the newline, on a reader thread of the client library.
using LineHandler = std::function<void(const std::string& line)>;

/// What the engine writes into the block's header before the bridge may
/// read it.
struct BlockSetup {
    std::uint32_t sampleRate = 0;            ///< Hz; 0 takes the job's rate.
    std::uint32_t blockSize = 0;             ///< Frames per block, 1..256; 0 takes the job's.
    std::uint32_t counterStart = 0;          ///< Where every ring counter starts (tests start near 2^32).
    std::uint32_t inSlots = inputSlotCount;  ///< Input ring slots the header announces.
    std::uint32_t outSlots = outputSlotCount;///< Output ring slots the header announces.
    bool publishMagic = true;                ///< false leaves the block "not initialised" (tests).
    bool wakeEvents = true;                  ///< Windows: make the block's wake-up events.
};

/// The latency of each slot of the chain, from the bridge's first report.
/// A chain of more than 8 slots posts more entries than the report ring
/// holds: the first ones are lost, and their slots are unknown.
struct ChainLatencies {
    std::vector<std::optional<std::int32_t>> slots;  ///< Samples, by slot; nothing where unknown.
    std::int64_t total = 0;                          ///< The whole chain's, in samples.
    bool complete = true;                            ///< Every slot is known, so `total` is their sum.
};

/// How to start a session.
struct SessionOptions {
    std::string bridgePath;          ///< The tarvo_bridge program.
    std::string jobPath;             ///< The job file (JSON) the bridge serves.
    std::string blockPrefix = "tarvo";  ///< The block's name starts with it.
    BlockSetup block;                ///< The format asked for.
    bool watchParent = true;         ///< The bridge exits when this process goes (`--parent`).
    bool offline = false;            ///< Tell the plug-ins the work is offline.
    bool control = false;            ///< A control block beside the block (parameters, state requests).
    int readyTimeoutMs = 30000;      ///< How long the bridge may take to load the chain.
    LineHandler onLine;              ///< Each bridge line, on a reader thread.
    std::function<bool()> stopRequested;  ///< Polled while waiting; true gives up (`interrupted`).
};

/// How opening a session went; true when it is ready.
struct SessionOpened {
    RenderEnd end = RenderEnd::done;  ///< `done` when the session is ready; otherwise why not.
    std::string error;  ///< One line, when not done.
    /// True when the session is ready (`end` is `done`).
    explicit operator bool() const { return end == RenderEnd::done; }
};

/// A block and the bridge that serves it. Only the library sees inside; an
/// engine holds one through a SessionHandle.
struct Session;

/// Deletes a session: a bridge still running is asked to stop (and killed
/// after 2 s), reaped, and the block removed.
struct SessionCloser {
    /// Closes `session` as above and frees it; called by SessionHandle.
    /// Blocks the calling thread while the bridge stops.
    void operator()(Session* session) const;
};

/// The owner of a session. Letting it go on any path stops the bridge and
/// removes the block.
using SessionHandle = std::unique_ptr<Session, SessionCloser>;

/// Creates the block, starts the bridge, and waits until it is ready and has
/// told the chain's latency and what did not load. On success `session`
/// holds the ready session. Otherwise the result says why, with nothing left
/// running and the block removed. Blocks the calling thread up to
/// `options.readyTimeoutMs`; not for an audio thread.
SessionOpened openSession(SessionHandle& session, const SessionOptions& options);

/// Input slots free for the engine (0..4). Lock-free, real-time safe.
std::uint32_t inputRoom(const Session& session);

/// Writes one block of `frames` (the session's block size) planar samples
/// per channel into the input ring and wakes the bridge; false when the
/// ring is full. Lock-free, real-time safe.
bool pushBlock(Session& session, const float* left, const float* right, std::uint32_t frames);

/// Reads the oldest output block; false when none is waiting. Lock-free,
/// real-time safe. Blocks come back in the order they were pushed.
bool popBlock(Session& session, float* left, float* right, std::uint32_t frames);

/// Waits until an output block is waiting, `timeoutMs` at the most; false
/// at the timeout. The bridge wakes the caller as soon as a batch is out.
bool waitForOutput(const Session& session, int timeoutMs);

/// The chain's latency as the bridge reported it when it got ready.
const ChainLatencies& sessionLatencies(const Session& session);

/// The bridge's lines about what of the chain did not load (a plug-in not
/// found, a preset refused, ...); empty when everything loaded.
const std::vector<std::string>& sessionChainProblems(const Session& session);

/// Stops the bridge (it is asked first, and killed if it has not ended after
/// `timeoutMs`), reaps it and removes the block; returns how the bridge
/// ended. Safe to call twice. Blocks the calling thread.
ChildExit closeSession(Session& session, int timeoutMs = 10000);

}  // namespace tarvo::client
