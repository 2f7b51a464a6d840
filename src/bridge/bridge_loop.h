// The bridge's working life: read the job, attach to the engine's block,
// prepare the plug-in chain, serve the rings until told to stop.
#pragma once

#include "bridge/member.h"

#include <cstdint>
#include <string>

namespace tarvo {

int runBridgeLoop(const std::string& jobPath, const std::string& blockName, std::uint32_t parentPid);

}  // namespace tarvo
