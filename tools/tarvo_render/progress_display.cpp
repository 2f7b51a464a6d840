/*
 * Formats the progress bar and writes it to standard error along with the bridge's lines. Bar and
 * lines share one terminal row: whichever function writes next erases a bar still standing there.
 * The display's mutex guards both the writing and barShown, the flag that says whether there is a
 * bar to erase.
 */
#include "progress_display.h"

#include <algorithm>
#include <cstdio>

namespace tarvo::render {

// At 48000 Hz, 480000 of 1920000 frames after 5 s give 7 of 30 cells, 25%, 10.0/40.0 s, 2.0x and
// an ETA of 15.0 s. The rate is a divisor, so it must not be 0.
std::string progressText(std::uint64_t done, std::uint64_t total, double elapsedSeconds, double sampleRate)
{
    constexpr int width = 30;
    // An empty render counts as finished, which also avoids dividing by zero.
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(fraction * width);
    std::string bar(width + 2, '.');
    bar.front() = '[';
    bar.back() = ']';
    // The clamp keeps the fill inside the brackets even if done exceeds total.
    std::fill_n(bar.begin() + 1, std::clamp(filled, 0, width), '#');
    const double audioDone = static_cast<double>(done) / sampleRate;
    const double audioTotal = static_cast<double>(total) / sampleRate;
    const double speed = elapsedSeconds > 0.0 ? audioDone / elapsedSeconds : 0.0;
    const double left = speed > 0.0 ? (audioTotal - audioDone) / speed : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "%s %3d%% %.1f/%.1f s  %.1fx realtime  ETA %.1f s", bar.c_str(),
                  static_cast<int>(fraction * 100.0), audioDone, audioTotal, speed, left);
    return text;
}

void showBridgeLine(ProgressDisplay& display, const std::string& line)
{
    // The bridge's own diagnostics; its performance lines and whatever the
    // plug-ins print themselves stay out of the way.
    const bool ours = line.rfind("[TarvoLoop]", 0) == 0 || line.rfind("[TarvoEngine]", 0) == 0
                   || line.rfind("[CRASH]", 0) == 0;
    if (!display.verbose && (!display.live || !ours))
        return;
    const std::lock_guard<std::mutex> lock(display.mutex);
    // One write per line: the bridges of a batch write side by side.
    const std::string text = (display.barShown ? "\r\033[K" : "") + std::string("tarvo_bridge")
                           + (display.label.empty() ? "" : " (" + display.label + ")") + ": " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    // The bar is gone now; the next showProgress draws it again.
    display.barShown = false;
    std::fflush(stderr);
}

void showProgress(ProgressDisplay& display, std::uint64_t done, std::uint64_t total, double elapsedSeconds)
{
    if (!display.live)
        return;
    const std::lock_guard<std::mutex> lock(display.mutex);
    std::fprintf(stderr, "\r\033[K%s", progressText(done, total, elapsedSeconds, display.sampleRate).c_str());
    display.barShown = true;
    std::fflush(stderr);
}

void endProgress(ProgressDisplay& display)
{
    const std::lock_guard<std::mutex> lock(display.mutex);
    // No test of live is needed: only showProgress sets barShown, and it returns early when not
    // live.
    if (display.barShown)
        std::fputs("\r\033[K", stderr);
    display.barShown = false;
    std::fflush(stderr);
}

}  // namespace tarvo::render
