// A bridge serving several chains in one process: each member through its
// own audio block, exactly as a single-chain bridge serves it, and all of
// them through one group block (protocol/group_layout.h) whose doorbell
// starts a pass over the members and whose completion says it is done. The
// members' batches run on a pool of threads; everything else a member needs
// (loading, a format change, a state request, a new latency) runs on the
// main thread between passes, as in a single-chain bridge.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

int runGroupLoop(const std::string& groupPath, const std::string& groupBlockName, std::uint32_t parentPid);

}  // namespace tarvo
