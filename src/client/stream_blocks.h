// Streaming blocks through a serving bridge in order, as fast as the rings
// allow, while watching it: the core of an offline render and of Python's
// Bridge. Not installed.
#pragma once

#include "client/bridge_process.h"
#include "client/detail/session.h"
#include "client/engine_block.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tarvo::client {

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
    // Asked before input block i is written while others are on their way:
    // false holds it back until more output is back (the changes that go
    // with it wait for room in the control block). None: always.
    std::function<bool(std::uint64_t index)> mayFill;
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
