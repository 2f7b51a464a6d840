// Engine-side client of tarvo_bridge: create and initialise a shared block,
// start the bridge as a child, stream audio through the rings, read reports,
// stop the bridge and remove the block. No JUCE. Each resource has one owner
// that releases it on every path: EngineBlock (the block), BridgeProcess
// (the child and its output readers), Session (both, made ready as one).
#pragma once

#include "client/bridge_process.h"
#include "client/engine_block.h"
#include "client/session.h"
