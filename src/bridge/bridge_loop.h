// The bridge's working life: read the job, attach to the engine's block,
// prepare the plug-in chain, serve the rings until told to stop.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

enum BridgeExitCode : int {
    exitNormal = 0,          // running cleared or the engine process gone
    exitUnreadableJob = 1,   // also the usage error
    exitBadBlock = 2,        // missing, not initialised in time, wrong shape
    exitNoHeartbeat = 3,     // the heartbeat thread could not be started
};

int runBridgeLoop(const std::string& jobPath, const std::string& blockName, std::uint32_t parentPid);

}  // namespace tarvo
