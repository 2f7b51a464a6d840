// What a live chain holds and how its threads share it: the session the
// audio thread plays through, the audio thread's own buffers, the
// supervisor's. Not installed: an engine reaches a chain through
// client/live_chain.h.
#pragma once

#include "client/chain_parameters.h"
#include "client/detail/session.h"
#include "client/live_chain.h"
#include "client/live_status_words.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::client {

// One bridge as the audio thread uses it. The supervisor fills in the
// session, its generation, format and latency before it publishes it; from
// then on `pushed` and `popped` are the audio thread's alone.
struct LiveSession {
    // The chain's, in samples: what it was when the bridge got ready, then
    // what the bridge's latency-change lines say (a reader thread writes it,
    // so it outlives the session's bridge).
    std::atomic<std::int64_t> latency{0};
    Session session;
    std::uint64_t generation = 0;  // 1, 2, ... in the order the supervisor started them
    std::uint32_t sampleRate = 0;
    std::uint32_t blockSize = 0;
    std::uint64_t pushed = 0;   // blocks sent to this bridge
    std::uint64_t popped = 0;   // blocks taken back from it
    // A bridge that cannot wake the engine (a Windows bridge under Wine has
    // no futex to wake it with): its output is looked for every 1 ms rather
    // than waited for to the deadline.
    bool pollOutput = false;
};

// One call of the audio thread between its two halves (postLive and
// collectLive): what was sent, and by when it must come back.
struct LiveCall {
    bool valid = false;            // frames were a whole number of blocks
    std::uint32_t frames = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t blocks = 0;
    std::uint32_t accepted = 0;    // blocks of this call the bridge will hear
    LiveSession* live = nullptr;   // null: the fallback plays
    std::uint64_t firstIndex = 0;  // the session's index of this call's first block
    std::uint64_t firstFrame = 0;
    std::uint64_t lag = 0;         // pipelined: k blocks
    std::int64_t deadline = 0;     // steadyNanos
    bool freewheel = false;        // no deadline: the bridge is waited for
    bool bypassed = false;         // the fallback plays, the chain still hears the input
};

struct LiveChain;

// The session the audio thread plays through (null: the fallback). Only
// the supervisor's publish and retire set it; only the audio thread's
// postLive, and a latency line's check of which session plays, read it.
// Nothing else can reach the pointer: a session is deleted by retire, and
// anyone else holding it would race that.
class AudioSession {
    std::atomic<LiveSession*> session{nullptr};

public:
    // Whether `live` is the session playing now (null: none plays). It only
    // compares: a free-wheeling call waiting for its block stops once the
    // supervisor has taken its session away.
    bool plays(const LiveSession* live) const { return session.load(std::memory_order_seq_cst) == live; }

private:

    friend bool postLive(LiveChain& chain, const float* inLeft, const float* inRight, std::uint32_t frames,
                         std::int64_t callStart, bool ringGroup);
    friend void publish(LiveChain& chain, std::unique_ptr<LiveSession> live, std::uint32_t bridgePid,
                        std::uint32_t sharing);
    friend void retire(const std::vector<LiveChain*>& chains, const std::atomic<bool>* groupStopping,
                       const std::function<void()>& endBridges);
    friend void followLatencyLine(LiveChain& chain, LiveSession& session, const std::string& line);
};

// Owner of everything a live chain runs: its supervisor thread, its bridges
// and blocks, its buffers. Close it (let it go) only once the engine no
// longer calls processLive.
struct LiveChain {
    LiveOptions options;
    LiveStatusWords status;

    // The session the audio thread uses, and whether the audio thread is
    // inside processLive; the supervisor retires a session only once the
    // audio thread cannot hold it any more.
    AudioSession active;
    std::atomic<bool> audioBusy{false};

    // A format asked for by the engine, taken up by the supervisor.
    std::atomic<std::uint64_t> wantedFormat{0};  // rate << 32 | block; 0: none pending
    std::atomic<std::uint32_t> blockSize{0};     // what processLive slices calls into
    // Set by the engine (setLiveFreewheel, setLiveBypass), read by postLive.
    std::atomic<bool> freewheel{false};
    std::atomic<bool> bypass{false};

    // The audio thread's own.
    std::vector<float> historyLeft, historyRight;  // the input, for the dry fallback
    std::vector<float> queueLeft, queueRight;      // blocks waiting for room in the input ring
    std::uint32_t queueHead = 0, queueCount = 0;
    std::uint64_t queueGeneration = 0;             // the session the queued blocks are for
    std::uint64_t framesIn = 0;                    // frames written to the history
    float lastOutLeft = 0.0f, lastOutRight = 0.0f;
    bool lastWasWet = false;
    std::int64_t dryDelay = 0;                     // the latency the dry fallback keeps
    LiveCall call;                                 // between postLive and collectLive

    LiveParameters parameters;  // moved while playing (chain_parameters.h)

    std::atomic<bool> stopping{false};
    // The supervisor's: the session it published. Changed under
    // sessionMutex, which a request to the bridge holds while it asks.
    std::unique_ptr<LiveSession> owned;
    std::mutex sessionMutex;
    // Raised by the supervisor while it retires the session: a request
    // waiting for that bridge's answer stops waiting and lets go of the lock.
    std::atomic<bool> retiring{false};
    std::thread supervisor;

    LiveChain() = default;
    LiveChain(const LiveChain&) = delete;
    LiveChain& operator=(const LiveChain&) = delete;
    ~LiveChain();
};

// openLiveChain (live_chain.h), with `supervised` false for a chain that
// has no supervisor of its own: a group's serves it (live_group.h).
LiveChainHandle openLiveChain(const LiveOptions& options, std::string& error, bool supervised);

}  // namespace tarvo::client
