// Many live chains in one audio callback, as a mixing session has a chain
// per track: each track's block is posted to its bridge first, then every
// track's output is collected, so the bridges work side by side and the
// callback waits about as long as the slowest chain, not the sum of all.
// Each chain keeps its own deadline, fallback and restarts: a chain that
// crashes costs only its own track.
#pragma once

#include "client/live_chain.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::client {

struct LiveRack {
    std::vector<std::unique_ptr<LiveChain>> chains;  // one per track, in order

    LiveRack() = default;
    LiveRack(const LiveRack&) = delete;
    LiveRack& operator=(const LiveRack&) = delete;
    // Every chain is told to stop first, so that their bridges stop side by
    // side; then each is closed. Close a rack only once the engine no longer
    // calls processRack.
    ~LiveRack();
};

// One track's buffers for one callback.
struct RackTrack {
    const float* inLeft = nullptr;
    const float* inRight = nullptr;
    float* outLeft = nullptr;
    float* outRight = nullptr;
};

// Opens a chain per options (each starts its own bridge in the
// background); null with `error` naming the track when one is unusable.
std::unique_ptr<LiveRack> openLiveRack(const std::vector<LiveOptions>& tracks, std::string& error);

// From the audio callback: `tracks` holds one entry per chain, `frames` a
// whole number of blocks. Never allocates, locks or waits past a chain's
// deadline, counted from the start of the call for every chain alike.
void processRack(LiveRack& rack, const RackTrack* tracks, std::uint32_t frames);

// Asks every chain for another format (not from the audio thread).
void requestRackFormat(LiveRack& rack, std::uint32_t sampleRate, std::uint32_t blockSize);

}  // namespace tarvo::client
