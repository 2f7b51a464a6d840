/// @file
/// Audio rendered through a job's chain in a bridge of its own, start to end:
/// a session is opened, the whole input streamed, the output collected in
/// order (latency compensated if asked), and the session closed on every
/// path. What tarvo_render and the Python module are built on. No JUCE:
/// planar float samples in and out.
#pragma once

#include "client/session.h"
#include "protocol/bridge_lines.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

using lines::LatencyShift;

/// A MIDI channel message (2 or 3 bytes, as its status byte says; no SysEx)
/// at a frame of a render's input.
struct MidiAtFrame {
    std::uint64_t frame = 0;              ///< Frame of the input (0: its first); a render's output hears it there.
    std::uint8_t bytes[3] = {0, 0, 0};    ///< Status byte first.
    std::uint8_t size = 0;                ///< Bytes used.
};

/// A parameter moved along a render: one value a frame of the input, in
/// the parameter's own units (what `tarvo_scan` shows: dB, Hz, ...).
struct ParameterEnvelope {
    std::uint32_t slot = 0;      ///< The chain slot of the plug-in.
    std::string name;            ///< The parameter's name, as `tarvo_scan` lists it.
    std::vector<double> values;  ///< From frame 0; the last one holds after them.
};

/// How to render: the bridge, the job, the format, and what to do about
/// latency, missing plug-ins and a bridge that stops answering.
struct OfflineOptions {
    std::string bridgePath;            ///< The tarvo_bridge program.
    std::string jobPath;               ///< The job file (JSON) with the chain.
    std::uint32_t sampleRate = 48000;  ///< Hz.
    std::uint32_t blockSize = 256;     ///< Frames per block, 1..256.
    bool compensateLatency = true;     ///< Trim the chain's latency from the start, pad the end.
    std::uint64_t tailFrames = 0;      ///< Silence rendered after the input (reverb tails).
    bool allowMissing = false;         ///< Render even when a slot failed to load.
    bool realtime = false;             ///< False: the plug-ins are told the work is offline.
    std::string blockPrefix = "tarvo_render";  ///< The block's name starts with it.
    LineHandler onLine;                ///< Each bridge line, on a reader thread of the library.
    /// Called on the rendering thread as blocks come back, and once at the
    /// end: frames done, frames in all (it grows when a plug-in's latency
    /// grows), seconds since the streaming started.
    std::function<void(std::uint64_t done, std::uint64_t total, double elapsedSeconds)> onProgress;
    /// Polled on the rendering thread while it waits; true ends the render
    /// (`interrupted`, Ctrl-C) and the bridge is killed if it does not stop
    /// at once.
    std::function<bool()> stopRequested;
    int readyTimeoutMs = 120000;       ///< How long the bridge may take to load the chain (a big one takes a while).
    int heartbeatTimeoutMs = 5000;     ///< A bridge whose heartbeat stops this long is given up (`hung`).
    int hangTimeoutMs = 10000;         ///< No output this long while blocks are pending: `hung`.
    int stopTimeoutMs = 20000;         ///< How long the bridge may take to stop at the end before it is killed.
    /// Events for every slot with a MIDI input (an instrument, a MIDI-driven
    /// effect), each from its frame; those of one frame in this order. A
    /// render with events gets a control block to carry them. Events at or
    /// beyond the end of the input and its tail are not sent.
    std::vector<MidiAtFrame> midi;
    /// Parameters moved at frames of the input: each envelope is read
    /// every `envelopeStep` frames, and its value sent, to that frame, when
    /// it differs from the one sent before. Before the streaming starts the
    /// bridge reads each distinct value in the plug-in's units once (a
    /// request of about 0.1 ms each). A render with envelopes gets a
    /// control block to carry them.
    std::vector<ParameterEnvelope> envelopes;
    std::uint32_t envelopeStep = 32;  ///< Frames between two readings of an envelope, 1 (exact) and up.
};

/// One latency change during a render, in the input's frames.
struct RenderedShift {
    LatencyShift shift;           ///< The change as the bridge told it.
    std::int64_t inputFrame = 0;  ///< Where it lands in the input (and the compensated output).
    std::int64_t lostFrames = 0;  ///< Input before it lost in the plug-in's restart (silent when compensated).
};

/// One line such as "slot 1's latency changed from 96 to 240 samples at
/// 0.512 s: ...", saying what the render did about the change
/// (`compensated`: whether the output was re-aligned). Allocates; for
/// reports, not for an audio thread.
std::string describeShift(const RenderedShift& shift, double sampleRate, bool compensated);

/// How a render went, and what it learnt about the chain on the way.
struct OfflineRender {
    RenderEnd end = RenderEnd::done;         ///< `done`, or why it stopped.
    std::string error;                       ///< One line, when not done.
    std::string crashLine;                   ///< The bridge's `[CRASH]` line, when it crashed.
    ChildExit exit;                          ///< How the bridge ended.
    ChainLatencies latencies;                ///< By slot; unknown ones beyond the report ring.
    std::int64_t latency = 0;                ///< The whole chain's, at the start, in samples.
    /// Plug-ins that changed their latency while rendering, in order; the
    /// output is re-aligned at each when the latency is compensated.
    std::vector<RenderedShift> shifts;
    bool latencyCompensated = false;         ///< The output was trimmed by the chain's latency.
    bool noChain = false;                    ///< The job has no fx_chain: a plain copy.
    std::vector<std::string> chainProblems;  ///< The bridge's `[TarvoEngine]` lines of failures.
    std::uint64_t framesOut = 0;             ///< Frames in each output channel, when done.
    double seconds = 0.0;                    ///< Wall time of the streaming.
    /// MIDI events and envelope values the plug-ins took at a later frame
    /// than theirs (a slot held more changes than it could queue at once:
    /// see describeLateChanges).
    std::uint32_t lateChanges = 0;
};

/// One line saying that `late` events and parameter changes were heard
/// after their frames, and what to do about it. Allocates.
std::string describeLateChanges(std::uint32_t late);

/// Renders `frames` frames of planar stereo input; on done, the output holds
/// as many frames plus the tail (the input is followed by silence so that a
/// compensated latency costs nothing at the end). The caller keeps the
/// input and owns the output vectors, which are resized and filled once the
/// bridge is ready. The session
/// is opened and closed inside, on every path, an exception from a callback
/// included: nothing is left running and the block is removed when it
/// returns. Blocks the calling thread for the whole render; not for an
/// audio thread.
OfflineRender renderOffline(const OfflineOptions& options, const float* inLeft, const float* inRight,
                            std::uint64_t frames, std::vector<float>& outLeft, std::vector<float>& outRight);

}  // namespace tarvo::client
