// tarvo_render's command line.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::render {

struct RenderOptions {
    std::string jobPath;
    std::string inputPath;
    std::string outputPath;
    std::string bridgePath;          // empty: tarvo_bridge beside this program
    std::uint32_t sampleRate = 0;    // 0: the input's rate
    std::uint32_t blockSize = 256;   // 1..256
    bool compensateLatency = true;
    double tailSeconds = 0.0;
    bool quiet = false;
    bool allowMissing = false;       // render even when a plug-in or preset failed
    bool help = false;               // --help / -h: print the usage, render nothing
};

constexpr const char* renderUsageLine =
    "usage: tarvo_render JOB.json INPUT OUTPUT [--bridge PATH] [--sample-rate HZ] [--block N]"
    " [--no-latency-compensation] [--tail SECONDS] [--allow-missing] [--quiet]";

// Fills `options`; on a malformed command line returns false with the reason
// in `error` (the caller prints it and the usage line).
bool parseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error);

}  // namespace tarvo::render
