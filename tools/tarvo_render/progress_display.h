// What tarvo_render shows on standard error: a progress bar and the bridge's
// lines on a terminal, otherwise only the summary (or the error).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace tarvo::render {

struct ProgressDisplay {
    bool live = false;          // a terminal, and not --quiet
    bool verbose = false;       // --verbose: every line the bridge writes, plug-ins' own included
    std::string label;          // batch mode: the file the bridge works on
    double sampleRate = 48000;  // for seconds of audio
    std::mutex mutex;           // bridge lines come from a reader thread
    bool barShown = false;
};

// A bridge diagnostic line, prefixed, when live ([TarvoPerf] lines and the
// plug-ins' own output are left out); with `verbose` every line, terminal
// or not.
void showBridgeLine(ProgressDisplay& display, const std::string& line);

// Redraws the bar: frames done, speed as a multiple of real time, time left.
void showProgress(ProgressDisplay& display, std::uint64_t done, std::uint64_t total, double elapsedSeconds);

// Clears the bar, if any, before the last line.
void endProgress(ProgressDisplay& display);

// "<percent bar> 12.3/45.6 s  38.2x realtime  ETA 0.9 s", without line end.
std::string progressText(std::uint64_t done, std::uint64_t total, double elapsedSeconds, double sampleRate);

}  // namespace tarvo::render
