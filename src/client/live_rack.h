// Many live chains in one audio callback, as a mixing session has a chain
// per track: each track's block is posted to its bridge first, then every
// track's output is collected, so the bridges work side by side and the
// callback waits about as long as the slowest chain, not the sum of all.
// Each chain keeps its own deadline, fallback and restarts.
//
// Isolation: each chain in a bridge process of its own (a crash costs only
// its own track), or chains grouped in shared bridge processes (a group
// bridge works its members on every core and costs one wake-up per period
// instead of one per chain; a crash costs the group a restart, and the chain
// at fault goes on in a process of its own).
#pragma once

#include "client/live_chain.h"
#include "client/live_group.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::client {

enum class Isolation {
    individually,  // a bridge per chain
    byPlugin,      // chains whose plug-ins are the same set share a bridge
    together,      // one bridge for every chain
    groupsOf,      // bridges of `groupSize` chains, in track order
};

struct RackIsolation {
    Isolation mode = Isolation::individually;
    std::uint32_t groupSize = 0;  // for groupsOf: 1.. chains per bridge
    std::uint32_t threads = 0;    // each group bridge's threads; 0: one per core
};

// "individually", "by-plugin" (or "by_plugin"), "together" or a number of
// chains per bridge; false when the text is none of them.
bool parseIsolation(const std::string& text, RackIsolation& isolation);

// A group's doorbell rung in the current call, and until when the call
// waits for it (the audio thread's).
struct RungGroup {
    std::uint8_t* view = nullptr;
    std::uint32_t rung = 0;
    std::int64_t deadline = 0;
    bool wait = false;  // a synchronous member wants this period's output
};

struct LiveRack {
    std::vector<std::unique_ptr<LiveChain>> chains;  // one per track, in order
    // Declared after the chains, so they go first: a group's supervisor
    // ends its bridge before its members' chains are closed.
    std::vector<std::unique_ptr<LiveGroup>> groups;
    std::vector<RungGroup> rung;  // room for one per chain, kept from call to call

    LiveRack() = default;
    LiveRack(const LiveRack&) = delete;
    LiveRack& operator=(const LiveRack&) = delete;
    // Every chain and group is told to stop first, so that their bridges
    // stop side by side; then each is closed. Close a rack only once the
    // engine no longer calls processRack.
    ~LiveRack();
};

// One track's buffers for one callback.
struct RackTrack {
    const float* inLeft = nullptr;
    const float* inRight = nullptr;
    float* outLeft = nullptr;
    float* outRight = nullptr;
};

// Opens a chain per options (each starts in the background); null with
// `error` naming the track when one is unusable. Chains share a group only
// when they can share a bridge: the same bridge program, format, block
// prefix and control choice; a bridge under Wine always serves alone.
std::unique_ptr<LiveRack> openLiveRack(const std::vector<LiveOptions>& tracks, std::string& error,
                                       const RackIsolation& isolation = {});

// From the audio callback: `tracks` holds one entry per chain, `frames` a
// whole number of blocks. Never allocates, locks or waits past a chain's
// deadline, counted from the start of the call for every chain alike.
void processRack(LiveRack& rack, const RackTrack* tracks, std::uint32_t frames);

// Asks every chain for another format (not from the audio thread).
void requestRackFormat(LiveRack& rack, std::uint32_t sampleRate, std::uint32_t blockSize);

// The chains of each bridge process the isolation asks for, as track
// indices (0-based), in track order: what openLiveRack groups.
std::vector<std::vector<std::size_t>> planIsolation(const std::vector<LiveOptions>& tracks,
                                                    const RackIsolation& isolation);

}  // namespace tarvo::client
