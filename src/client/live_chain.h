/// @file
/// A chain for an engine's audio callback. processLive returns every block
/// within its deadline: the chain's output when it came in time, and the
/// fallback (the dry input delayed by the chain's latency, or silence) when
/// it did not, crossfading over one block at every switch. Off the audio
/// thread a supervisor watches the bridge. A crash, a hang or an exit
/// switches to the fallback at once, and a fresh bridge with the same job and
/// every parameter the engine set is swapped in between two callbacks once
/// it is ready.
#pragma once

#include "client/live_status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvo::client {

/// Blocks a live chain holds for a bridge whose input ring is full: 32
/// blocks of 128 frames are 85 ms at 48 kHz.
constexpr std::uint32_t liveQueueBlocks = 32;

/// The most frames one call may hold (JACK's largest period, and a block
/// more for a period cut into blocks); a larger call is refused.
constexpr std::uint32_t liveMaxCallFrames = 8192 + 256;

/// Parameter changes one call may carry.
constexpr std::uint32_t liveChangesPerCall = 1024;

/// When a block comes back.
enum class LiveMode {
    synchronous,  ///< Block n comes back in the same call: no latency beyond the chain's.
    pipelined,    ///< The call returns block n − k: survives a late bridge, at k blocks of latency more.
};

/// What plays when the chain's output is not there in time.
enum class LiveFallback {
    dry,      ///< The input, delayed by the chain's latency.
    silence,  ///< Nothing.
};

/// How to open a live chain.
struct LiveOptions {
    std::string bridgePath;                ///< The tarvo_bridge program.
    std::string jobPath;                   ///< The job file (JSON) with the chain.
    std::uint32_t sampleRate = 48000;      ///< Hz.
    std::uint32_t blockSize = 128;         ///< 1..256 frames; a call takes a whole number of blocks.
    LiveMode mode = LiveMode::synchronous; ///< When a block comes back.
    std::uint32_t pipelineBlocks = 1;      ///< k, in pipelined mode (1..4).
    double deadlineShare = 0.6;            ///< The deadline, as a share of each block's duration ...
    std::int64_t deadlineMicros = 0;       ///< ... or, when set, this many microseconds per block.
    LiveFallback fallback = LiveFallback::dry;  ///< What plays when the output is late or no bridge serves.
    int maxRestarts = 3;                   ///< Restarts allowed in `restartWindowMs`; beyond: `failed`.
    int restartWindowMs = 10000;           ///< The window `maxRestarts` counts in, in milliseconds.
    int hangTimeoutMs = 500;               ///< No output this long while blocks are pending: hung.
    int heartbeatTimeoutMs = 1000;         ///< No heartbeat this long: hung.
    int readyTimeoutMs = 30000;            ///< How long a bridge may take to load the chain.
    std::string blockPrefix = "tarvo_live";///< The blocks' names start with it.
    std::string name;                      ///< The chain's name in what a rack tells ("track N" if empty).
    bool control = true;                   ///< A control block, for parameters moved while playing.
    std::function<void(const LiveEvent&)> onEvent;  ///< Called on the supervisor thread, never the audio thread.
};

/// Everything a live chain runs: its supervisor thread, its bridges and
/// blocks, its buffers. Only the library sees inside; an engine holds one
/// through a LiveChainHandle.
struct LiveChain;

/// Closes a live chain: its bridge is stopped and its thread joined.
struct LiveChainCloser {
    /// Closes `chain` as above and frees it; called by LiveChainHandle.
    /// Blocks the calling thread; not from the audio thread.
    void operator()(LiveChain* chain) const;
};

/// The owner of a live chain. Let it go only once the engine no longer
/// calls processLive; closing takes up to a few seconds (a bridge that does
/// not stop is killed).
using LiveChainHandle = std::unique_ptr<LiveChain, LiveChainCloser>;

/// Starts the chain's supervisor, which starts the first bridge in the
/// background: until it is ready the chain plays the fallback (state
/// `starting`). Null, with `error` set, only when the options are unusable.
/// Not from the audio thread.
LiveChainHandle openLiveChain(const LiveOptions& options, std::string& error);

/// From the engine's audio callback: `frames` a whole number of blocks, at
/// most liveMaxCallFrames; planar stereo in and out. Never allocates, locks
/// or waits beyond its deadline; the only system calls are waits and wakes
/// on the block's words. False when `frames` is not a whole number of
/// blocks or too many: the output is then silence, and the state reads
/// `refused` until a call fits.
bool processLive(LiveChain& chain, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 std::uint32_t frames);

/// processLive in two halves, for an engine that runs several chains in one
/// callback: postLive hands the call's input to the bridge and returns at
/// once; collectLive waits for the output (until the deadline counted from
/// `callStart`, in the library's steady nanoseconds) and writes it or the
/// fallback. Call them in pairs, on the audio thread; posting to every chain
/// before collecting any lets the bridges work side by side. A LiveRack does
/// this for you. `ringGroup`: leave it true.
bool postLive(LiveChain& chain, const float* inLeft, const float* inRight, std::uint32_t frames, std::int64_t callStart,
              bool ringGroup = true);
/// The second half of processLive; see postLive.
bool collectLive(LiveChain& chain, float* outLeft, float* outRight);

/// A steady clock in nanoseconds, the one postLive's `callStart` counts on.
std::int64_t liveClockNanos();

/// Free-wheeling (a bounce, an export, a file rendered as fast as it goes):
/// from the next call on, each block's output is waited for with no
/// deadline, and while a bridge starts (the first, or a fresh one after a
/// crash) the call waits for it to get ready, up to LiveOptions::readyTimeoutMs.
/// So the output is the chain's own, never the fallback, but where a crash
/// lost blocks in flight. A hung bridge still ends the wait, once the
/// supervisor has seen it hang (LiveOptions::hangTimeoutMs). Back to false:
/// the deadline again. Any thread; the audio thread's call is the usual place.
void setLiveFreewheel(LiveChain& chain, bool freewheel);

/// Bypass: from the next call on the chain's output is replaced by the
/// fallback (the dry input delayed by the chain's latency, or silence),
/// crossfading over one block at each switch, while the bridge still hears
/// every block (so the plug-ins' state goes on, and the switch back is
/// seamless). Bypassed blocks do not count as fallback blocks. Any thread.
void setLiveBypass(LiveChain& chain, bool bypass);

/// Asks for another rate or block size (1..256). Not from the audio thread.
/// The fallback plays while a bridge in the new format starts; calls in the
/// old block size are refused from the moment of the request.
void requestLiveFormat(LiveChain& chain, std::uint32_t sampleRate, std::uint32_t blockSize);

/// The chain's whole latency as the engine hears it, in samples: the
/// chain's own, plus k blocks in pipelined mode. Any thread.
std::int64_t liveLatency(const LiveChain& chain);

/// The deadline per block, in nanoseconds, that `options` give.
std::int64_t liveDeadlineNanos(const LiveOptions& options, std::uint32_t sampleRate, std::uint32_t blockSize);

/// A snapshot of the chain's state and counters. Any thread, lock-free; the
/// crash line is whole, never half written.
LiveStatus readLiveStatus(const LiveChain& chain);

// ---- parameters moved while playing --------------------------------------

/// From the audio thread, before the call it is for: parameter `index` of
/// slot `slot` to `normalised` (0..1) at frame `frame` of the next call (a
/// frame beyond the call's end counts as its last). Lock-free and
/// allocation-free. Every value set is kept, so a fresh bridge after a
/// crash gets them all before its first block. False when the call already
/// carries liveChangesPerCall changes (counted as refused).
bool setParameter(LiveChain& chain, std::uint32_t slot, std::uint32_t index, float normalised, std::uint32_t frame);

/// From the audio thread, before the call it is for: a MIDI channel message
/// (`size` 2 or 3 bytes, as its status byte says; no SysEx) at frame
/// `frame` of the next call, for every slot of the chain with a MIDI input
/// (an instrument, a MIDI-driven effect). Lock-free and allocation-free;
/// events of one call go in frame order, those at the same frame in the
/// order they were sent. It shares the call's room with setParameter. False
/// (counted as refused) for bytes that are no channel message, or when the
/// call is full. A bridge that restarts after a crash starts with no note
/// held: a note held across a restart is cut, and its note-off goes to a
/// plug-in that never saw it, which ignores it.
bool sendMidi(LiveChain& chain, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t frame);

/// The latest value (normalised) of a parameter: as the bridge last told
/// it, else as the engine last set it; nothing when neither. Not from the
/// audio thread (it takes a lock).
std::optional<float> liveParameterValue(LiveChain& chain, std::uint32_t slot, std::uint32_t index);

/// The latest value (normalised) the bridge told of a parameter: one the
/// plug-in moved itself (a linked parameter, its own program), its job's
/// automation, or a change as it was applied. From any thread, the audio
/// thread's included: lock-free and allocation-free (a host's output port
/// of the value). False, `normalised` untouched, while the bridge told none.
bool shownParameterValue(const LiveChain& chain, std::uint32_t slot, std::uint32_t index, float& normalised);

/// A parameter as the plug-in shows it.
struct LiveParameterReading {
    std::uint32_t index = 0;  ///< Its index in its slot.
    std::string name;         ///< The plug-in's name for it.
    std::string text;         ///< Its value now, in the plug-in's own units.
    std::string label;        ///< The unit ("dB", "ms", ...).
    float value = 0.0f;       ///< Its value now, normalised (0..1).
};

/// The index of the parameter named `name` in slot `slot`, asked of the
/// serving bridge; nothing, with `error`, while no bridge serves or when
/// there is none of that name. Off the audio thread; waits for the bridge's
/// answer.
std::optional<std::uint32_t> findLiveParameter(LiveChain& chain, std::uint32_t slot, const std::string& name,
                                               std::string& error);
/// The normalised value for a text in the parameter's own units ("-6 dB"),
/// converted by the plug-in itself. Off the audio thread, as findLiveParameter.
std::optional<float> liveValueForText(LiveChain& chain, std::uint32_t slot, std::uint32_t index,
                                      const std::string& text, std::string& error);
/// The parameter's name, value and text now. Off the audio thread, as
/// findLiveParameter.
std::optional<LiveParameterReading> readLiveParameter(LiveChain& chain, std::uint32_t slot, std::uint32_t index,
                                                      std::string& error);

/// Writes the chain's job to `path` (replaced whole) with every loaded
/// plug-in's state as it plays now: rendered offline, it sounds as the live
/// chain does after the changes. False with `error` while no bridge serves
/// or when the file cannot be written. Off the audio thread; waits for the
/// bridge.
bool saveJob(LiveChain& chain, const std::string& path, std::string& error);

}  // namespace tarvo::client
