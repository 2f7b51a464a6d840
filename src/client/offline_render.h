// Audio rendered through a job's chain in a bridge of its own, start to end:
// a session is opened, the whole input streamed, the output collected in
// order (latency compensated if asked), and the session closed on every
// path. What tarvo_render and the Python module are built on. No JUCE:
// planar float samples in and out.
#pragma once

#include "client/bridge_lines.h"
#include "client/latency_map.h"
#include "client/session.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

struct OfflineOptions {
    std::string bridgePath;
    std::string jobPath;
    std::uint32_t sampleRate = 48000;
    std::uint32_t blockSize = 256;     // 1..256
    bool compensateLatency = true;     // trim the chain's latency, pad the end
    std::uint64_t tailFrames = 0;      // silence after the input (reverb tails)
    bool allowMissing = false;         // render even when a slot failed to load
    bool realtime = false;             // false: the plug-ins are told the work is offline
    std::string blockPrefix = "tarvo_render";
    LineHandler onLine;                // each bridge line, on a reader thread
    std::function<void(std::uint64_t done, std::uint64_t total, double elapsedSeconds)> onProgress;
    std::function<bool()> stopRequested;  // polled; true ends the render (Ctrl-C)
    int readyTimeoutMs = 120000;       // loading a big chain can take a while
    int heartbeatTimeoutMs = 5000;     // a bridge whose heartbeat stops this long is given up
    int hangTimeoutMs = 10000;         // no output this long while blocks are pending: hung
    int stopTimeoutMs = 20000;
};

// One latency change during a render, in the input's frames.
struct RenderedShift {
    LatencyShift shift;
    std::int64_t inputFrame = 0;  // where it lands in the input (and the compensated output)
    std::int64_t lostFrames = 0;  // input before it lost in the plug-in's restart (silent when compensated)
};

// "slot 1's latency changed from 96 to 240 samples at 0.512 s: ..." saying
// what the render did about it.
std::string describeShift(const RenderedShift& shift, double sampleRate, bool compensated);

struct OfflineRender {
    RenderEnd end = RenderEnd::done;
    std::string error;                       // one line, when not done
    std::string crashLine;
    ChildExit exit;
    ChainLatencies latencies;                // by slot; unknown ones beyond the report ring
    std::int64_t latency = 0;                // the whole chain's, at the start
    // Plug-ins that changed their latency while rendering, in order; the
    // output is re-aligned at each when the latency is compensated.
    std::vector<RenderedShift> shifts;
    bool latencyCompensated = false;
    bool noChain = false;                    // the job has no fx_chain: a plain copy
    std::vector<std::string> chainProblems;  // the bridge's [TarvoEngine] lines of failures
    std::uint64_t framesOut = 0;
    double seconds = 0.0;                    // wall time of the streaming
};

// Renders `frames` frames of planar stereo input; on done, the output holds
// as many frames plus the tail (the input is followed by silence so that a
// compensated latency costs nothing at the end).
OfflineRender renderOffline(const OfflineOptions& options, const float* inLeft, const float* inRight,
                            std::uint64_t frames, std::vector<float>& outLeft, std::vector<float>& outRight);

// Watching a bridge while blocks stream through it.
struct StreamWatch {
    int heartbeatTimeoutMs = 5000;
    // While the bridge holds blocks it has not returned, outWrite must move
    // within this time; otherwise the bridge is hung (a plug-in stuck in its
    // audio callback keeps the heartbeat going).
    int hangTimeoutMs = 10000;
    std::function<bool()> stopRequested;
    std::function<void(std::uint64_t blocksBack)> progress;  // about every 100 ms
    // Called before output blocks are taken, once per round of them; only
    // the blocks already written when it was called are taken in that round.
    std::function<void()> beforeOutput;
    // Asked once every block due is back: how many blocks the stream must
    // hold in all now (more than before to go on); none: `count`.
    std::function<std::uint64_t(std::uint64_t count)> blocksWanted;
};

// Streams `count` whole blocks (or more, see blocksWanted) through a serving bridge, in order, as fast as
// the rings allow: `fill(i, left, right)` writes input block i, `keep(i,
// left, right)` takes output block i. done, or how it ended (with `error`); a
// bridge that hung is killed.
RenderEnd streamBlocks(EngineBlock& block, BridgeProcess& bridge, std::uint32_t blockSize, std::uint64_t count,
                       const std::function<void(std::uint64_t, float*, float*)>& fill,
                       const std::function<void(std::uint64_t, const float*, const float*)>& keep,
                       const StreamWatch& watch, std::string& error);

}  // namespace tarvo::client
