// A chain for an engine's audio callback: `processLive` returns every block
// within its deadline, with the chain's output when it came in time and the
// fallback (the dry input, delayed by the chain's latency, or silence) when it
// did not, crossfading over one block at every switch. Off the audio thread a
// supervisor watches the bridge; a crash, a hang or an exit switches to the
// fallback at once, and a fresh bridge with the same job is swapped in
// between two callbacks once it is ready. No JUCE.
#pragma once

#include "client/chain_parameters.h"
#include "client/live_status.h"
#include "client/session.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::client {

// Blocks a live chain holds for a bridge whose input ring is full: 32
// blocks of 128 frames are 85 ms at 48 kHz.
constexpr std::uint32_t liveQueueBlocks = 32;

// The most frames one call may hold (JACK's largest period, and a block
// more for a period cut into blocks); a larger call is refused.
constexpr std::uint32_t liveMaxCallFrames = 8192 + 256;

enum class LiveMode {
    synchronous,  // block n comes back in the same call: no latency beyond the chain's (needs the wake-ups)
    pipelined,    // the call returns block n − k: survives a late bridge, k blocks of latency more
};

enum class LiveFallback { dry, silence };

struct LiveOptions {
    std::string bridgePath;
    std::string jobPath;
    std::uint32_t sampleRate = 48000;
    std::uint32_t blockSize = 128;         // 1..256; a call takes a whole number of blocks
    LiveMode mode = LiveMode::synchronous;
    std::uint32_t pipelineBlocks = 1;      // k, for pipelined mode (1..4)
    double deadlineShare = 0.6;            // of each block's duration ...
    std::int64_t deadlineMicros = 0;       // ... or, when set, this per block
    LiveFallback fallback = LiveFallback::dry;
    int maxRestarts = 3;                   // in restartWindowMs; beyond: failed, fallback for good
    int restartWindowMs = 10000;
    int hangTimeoutMs = 500;               // no output while blocks are pending
    int heartbeatTimeoutMs = 1000;
    int readyTimeoutMs = 30000;
    std::string blockPrefix = "tarvo_live";
    std::string name;                      // what the chain is called in what a group tells ("track N" if empty)
    bool control = true;                   // parameters moved while playing (setParameter): a control block
    std::function<void(const LiveEvent&)> onEvent;  // on the supervisor thread
};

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
};

struct LiveChain;

// The session the audio thread plays through (null: the fallback). Only
// the supervisor's publish and retire set it; only the audio thread's
// postLive, and a latency line's check of which session plays, read it.
// Nothing else can reach the pointer: a session is deleted by retire, and
// anyone else holding it would race that.
class AudioSession {
    std::atomic<LiveSession*> session{nullptr};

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

// Starts the supervisor, which starts the first bridge; until it is ready
// the chain gives the fallback (state `starting`). Null only when the
// options are unusable (`error` says why).
// `supervised` false: no supervisor of its own; a group's serves it
// (live_group.h).
std::unique_ptr<LiveChain> openLiveChain(const LiveOptions& options, std::string& error, bool supervised = true);

// From the engine's audio callback: `frames` a whole number of blocks, at
// most liveMaxCallFrames. Never allocates, locks or blocks beyond its
// deadline; the only system calls are waits and wakes on the block's words.
// False when `frames` is not a whole number of blocks or too many (the
// output is then silence, and the state reads `refused` until a call fits).
bool processLive(LiveChain& chain, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 std::uint32_t frames);

// processLive in two halves, for an engine that runs several chains in one
// callback (LiveRack): postLive hands the call's input to the bridge and
// returns at once; collectLive waits for the output (until the deadline
// counted from `callStart`) and writes it or the fallback. Call them in
// pairs, on the audio thread; every chain's post before any collect lets
// the bridges work side by side.
// A chain served by a group bridge wakes it by ringing the group's
// doorbell; `ringGroup` false leaves that to the caller, which rings it once
// for every member it posted to (processRack).
bool postLive(LiveChain& chain, const float* inLeft, const float* inRight, std::uint32_t frames, std::int64_t callStart,
              bool ringGroup = true);
bool collectLive(LiveChain& chain, float* outLeft, float* outRight);

// Asks for another rate or block size (1..256), from any thread but the
// audio thread: the fallback plays while a bridge in the new format starts.
void requestLiveFormat(LiveChain& chain, std::uint32_t sampleRate, std::uint32_t blockSize);

// The chain's whole latency as the engine hears it: the chain's own, plus
// k blocks in pipelined mode.
std::int64_t liveLatency(const LiveChain& chain);

// Per block, from the options: the deadline in nanoseconds.
std::int64_t liveDeadlineNanos(const LiveOptions& options, std::uint32_t sampleRate, std::uint32_t blockSize);

}  // namespace tarvo::client
