// tarvo_live's command line.
#pragma once

#include "client/live_chain.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::live {

struct LiveCommandLine {
    std::string jobPath;
    std::string name = "tarvo_live";
    std::vector<std::string> inPorts;   // ports to connect our inputs from (0 or 2)
    std::vector<std::string> outPorts;  // ports to connect our outputs to (0 or 2)
    client::LiveMode mode = client::LiveMode::synchronous;
    std::int64_t deadlineMicros = 0;    // 0: 60 % of a block
    client::LiveFallback fallback = client::LiveFallback::dry;
    std::string bridgePath;             // empty: tarvo_bridge beside this program
    bool help = false;
};

constexpr const char* liveUsageLine =
    "usage: tarvo_live JOB.json [--name NAME] [--in PORT,PORT] [--out PORT,PORT] [--mode sync|pipelined]"
    " [--deadline-us N] [--fallback dry|silence] [--bridge PATH]";

// Fills `options`; on a malformed command line false with the reason.
bool parseLiveCommandLine(int argc, const char* const* argv, LiveCommandLine& options, std::string& error);

}  // namespace tarvo::live
