// tarvo_render's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::render {

struct RenderOptions {
    std::string jobPath;
    std::string inputPath;
    std::string outputPath;
    std::string bridgePath;          // empty: tarvo_bridge beside this program
    bool wine = false;               // --wine: the Windows bridge under Wine (Linux)
    std::uint32_t sampleRate = 0;    // 0: the input's rate
    std::uint32_t blockSize = 256;   // 1..256
    bool compensateLatency = true;
    double tailSeconds = 0.0;
    bool tailGiven = false;          // --tail given (a MIDI render's tail is 2 s otherwise)
    std::string midiPath;            // --midi SONG.mid: events for the chain's MIDI inputs (an instrument)
    double warmupSeconds = 0.0;      // --warmup: silence processed before time 0, and discarded
    double hangSeconds = 10.0;       // no output this long while blocks are pending: hung
    double loadSeconds = 120.0;      // the bridge not ready this long (its plug-ins loading): hung
    bool quiet = false;
    bool verbose = false;            // every line of the bridge's standard error
    bool realtime = false;           // plug-ins in real-time mode, as a live chain runs them
    bool allowMissing = false;       // render even when a plug-in or preset failed
    bool help = false;               // --help / -h: print the usage, render nothing

    // Batch mode (--out-dir): many inputs, files or folders of them.
    bool batch = false;
    std::vector<std::string> inputs;
    std::string outDir;
    std::string format;              // wav, flac, aiff, ogg; empty: the input's own where writable
    unsigned jobs = 0;               // files at once; 0: one per core
    std::string reportPath;          // --report FILE.json; an earlier one is resumed from
    std::uint32_t retries = 1;       // a crashed or hung file is tried this many times more
    bool retriesGiven = false;
    bool plan = false;               // --plan: print the files as JSON, render nothing
    std::string scheduler;           // --scheduler ADDRESS: the files go to a Dask cluster
};

constexpr const char* renderUsageLine =
    "usage: tarvo_render JOB.json INPUT OUTPUT [--midi SONG.mid] [--warmup SECONDS] [--bridge PATH] [--wine] [--sample-rate HZ] [--block N]"
    " [--no-latency-compensation] [--tail SECONDS] [--hang-timeout SECONDS] [--load-timeout SECONDS] [--allow-missing]"
    " [--realtime] [--quiet] [--verbose]\n"
    "       tarvo_render JOB.json INPUT... --out-dir DIR [--format wav|flac|aiff|ogg] [--jobs N]"
    " [--report FILE.json] [--retries N] [--scheduler ADDRESS] [--plan] [the options above]";
// What --help prints after the usage line.
constexpr const char* renderHelpLine =
    "       tarvo_render JOB.json --midi SONG.mid OUTPUT [the options above]\n"
    "       tarvo_render --help | -h";

// Fills `options`; on a malformed command line returns false with the reason
// in `error` (the caller prints it and the usage line).
bool parseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error);

}  // namespace tarvo::render
