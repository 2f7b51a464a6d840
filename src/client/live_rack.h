/// @file
/// Many live chains in one audio callback, as a mixing session has a chain
/// per track: each track's block is posted to its bridge first, then every
/// track's output is collected, so the bridges work side by side and the
/// callback waits about as long as the slowest chain, not the sum of all.
/// Each chain keeps its own deadline, fallback and restarts.
///
/// Isolation: each chain in a bridge process of its own (a crash costs only
/// its own track), or chains grouped in shared bridge processes (a group
/// bridge works its members on every core and costs one wake-up per period
/// instead of one per chain; a crash costs the group a restart, and the chain
/// at fault goes on in a process of its own).
#pragma once

#include "client/live_chain.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::client {

/// Which chains share a bridge process.
enum class Isolation {
    individually,  ///< A bridge per chain.
    byPlugin,      ///< Chains whose plug-ins are the same set share a bridge.
    together,      ///< One bridge for every chain.
    groupsOf,      ///< Bridges of `groupSize` chains, in track order.
};

/// How a rack shares its bridges.
struct RackIsolation {
    Isolation mode = Isolation::individually;  ///< Which chains share a bridge process.
    std::uint32_t groupSize = 0;  ///< For `groupsOf`: chains per bridge, from 1.
    std::uint32_t threads = 0;    ///< Each shared bridge's threads; 0: one per core.
};

/// Reads "individually", "by-plugin" (or "by_plugin"), "together" or a
/// number of chains per bridge; false when the text is none of them.
bool parseIsolation(const std::string& text, RackIsolation& isolation);

/// One track's planar stereo buffers for one callback.
struct RackTrack {
    const float* inLeft = nullptr;   ///< The track's left input, `frames` samples.
    const float* inRight = nullptr;  ///< The track's right input, `frames` samples.
    float* outLeft = nullptr;        ///< Where the track's left output goes, `frames` samples.
    float* outRight = nullptr;       ///< Where the track's right output goes, `frames` samples.
};

/// A live chain per track, and the shared bridges that serve them. Only the
/// library sees inside; an engine holds one through a LiveRackHandle.
struct LiveRack;

/// Closes a rack: every chain and shared bridge is told to stop first, so
/// that their bridges stop side by side, then each is closed.
struct LiveRackCloser {
    /// Closes `rack` as above and frees it; called by LiveRackHandle.
    /// Blocks the calling thread; not from the audio thread.
    void operator()(LiveRack* rack) const;
};

/// The owner of a rack. Let it go only once the engine no longer calls
/// processRack.
using LiveRackHandle = std::unique_ptr<LiveRack, LiveRackCloser>;

/// Opens a chain per entry of `tracks` (each starts in the background, like
/// openLiveChain); null, with `error` naming the track, when one is
/// unusable. Chains share a bridge only when they can: the same bridge
/// program, format, block prefix and control choice; a bridge under Wine
/// always serves alone. Not from the audio thread.
LiveRackHandle openLiveRack(const std::vector<LiveOptions>& tracks, std::string& error,
                            const RackIsolation& isolation = {});

/// From the audio callback: `tracks` holds one entry per chain, in track
/// order, and `frames` is a whole number of blocks. Never allocates, locks
/// or waits past a chain's deadline, counted from the start of the call for
/// every chain alike.
void processRack(LiveRack& rack, const RackTrack* tracks, std::uint32_t frames);

/// Asks every chain for another format (see requestLiveFormat). Not from
/// the audio thread.
void requestRackFormat(LiveRack& rack, std::uint32_t sampleRate, std::uint32_t blockSize);

/// The number of tracks (chains) in the rack.
std::size_t rackTracks(const LiveRack& rack);

/// The chain of track `track` (0-based, below rackTracks), to set its
/// parameters, read its status or save its job. It lives as long as the
/// rack.
LiveChain& rackChain(LiveRack& rack, std::size_t track);

/// The tracks (0-based) each bridge process serves under `isolation`, in
/// track order: what openLiveRack groups.
std::vector<std::vector<std::size_t>> planIsolation(const std::vector<LiveOptions>& tracks,
                                                    const RackIsolation& isolation);

}  // namespace tarvo::client
