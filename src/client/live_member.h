// A live chain as its supervisor serves it, the same for a chain in a
// bridge of its own and for a member of a group bridge: the format asked
// for, a ready session handed to the audio thread (publish), the latency a
// bridge's line reports, and the session taken back (retire).
//
// Who touches what of a LiveChain:
//   the audio thread   `call`, the history, the queue and the crossfade
//                      state; `active` it only loads, `audioBusy` it sets
//                      around each call
//   the supervisor     `owned` (under `sessionMutex`), `active` (stores),
//                      `retiring`, `supervisor` (a group's starts a moved-out
//                      chain's thread), the status words
//   a request thread   `owned` under `sessionMutex` (control requests)
//   a reader thread    a session's `latency`, and the status latency of
//                      the session the audio thread uses
//   any thread         the status words, read through readLiveStatus
#pragma once

#include "client/group_session.h"
#include "client/detail/live_chain.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

// The format a chain's bridge serves.
struct LiveFormat {
    std::uint32_t sampleRate = 0;
    std::uint32_t blockSize = 0;
};

// The engine's call for a new format, taken up by the supervisor.
void askForFormat(LiveChain& chain, LiveFormat format);
// The format asked for since the last call, if any (taken: asked once).
std::optional<LiveFormat> takeAskedFormat(LiveChain& chain);

// What a bridge for this chain is started with, in this format: the same
// for a chain alone and (from its first member's options, every member's
// job) for a group. The line handler and the stop are the caller's.
SessionOptions sessionOptionsFor(const LiveOptions& options, LiveFormat format);
GroupOptions groupOptionsFor(const std::vector<LiveChain*>& members, LiveFormat format, std::uint32_t threads);

// The frames a pipelined chain gives back late: k blocks.
std::int64_t pipelineLag(const LiveOptions& options, std::uint32_t blockSize);

// A line of the bridge serving `session`: a plug-in that changed its latency
// moves the session's latency, and the chain's as the engine hears it while
// the audio thread uses that session. On the bridge's line reader thread.
void followLatencyLine(LiveChain& chain, LiveSession& session, const std::string& line);

// A session for a bridge in this format, made before the bridge starts
// (its line reader reads the format).
std::unique_ptr<LiveSession> makeLiveSession(LiveFormat format);

// Hands a session whose bridge is ready to the audio thread: its generation
// and latency filled in, the status saying who serves it and in what format.
void publish(LiveChain& chain, std::unique_ptr<LiveSession> live, std::uint32_t bridgePid, std::uint32_t sharing);

// Takes the sessions of `chains` away from their audio threads and waits
// until no call can hold them any more; then, with every chain's lock
// held (in the order given), a request waiting on a bridge told to give up,
// runs `endBridges` and drops the sessions. `groupStopping` (may be null)
// ends the wait as the chains' own `stopping` does.
void retire(const std::vector<LiveChain*>& chains, const std::atomic<bool>* groupStopping,
            const std::function<void()>& endBridges);

}  // namespace tarvo::client
