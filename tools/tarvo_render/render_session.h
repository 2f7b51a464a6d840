// One render: the input streamed through tarvo_bridge, the output collected
// in order, latency compensated, the bridge stopped and the block removed.
#pragma once

#include "audio_files.h"
#include "render_options.h"

#include "client/offline_render.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::render {

enum RenderExit : int {
    renderOk = 0,
    renderUsageError = 1,
    renderFileError = 2,
    renderBridgeError = 3,
    renderChainError = 4,     // a plug-in or its preset failed (see --allow-missing)
    renderBatchFailures = 5,  // batch mode: some files did not render
    renderInterrupted = 130,
};

struct RenderReport {
    int exitCode = renderOk;
    std::string error;               // one line, set when exitCode != 0
    std::uint64_t framesOut = 0;
    std::int64_t latency = 0;        // sum of the chain's latency entries
    bool latencyCompensated = false;
    int pluginsLoaded = 0;
    bool noChain = false;                    // the job has no fx_chain: a plain copy
    std::vector<std::string> chainProblems;  // the bridge's [TarvoEngine] lines of failures
    double seconds = 0.0;            // wall time of the streaming
    std::vector<std::string> latencyShifts;  // one line per plug-in latency change, and what was done; and MIDI heard late
};

struct RenderHooks {
    std::vector<client::MidiAtFrame> midi;  // events for the chain's MIDI inputs, at the input's frames
    std::function<void(const std::string& line)> bridgeLine;               // a reader thread
    std::function<void(std::uint64_t done, std::uint64_t total, double elapsedSeconds)> progress;
};

// Renders `input` into `output` through the bridge at `bridgePath`.
RenderReport renderThroughBridge(const RenderOptions& options, const std::string& bridgePath,
                                 const StereoAudio& input, StereoAudio& output, const RenderHooks& hooks);

// Slots of the job that the bridge will try to load (kind vst3/vst, not
// bypassed, with a path): the basis of the "plug-ins loaded" count.
int loadableSlotCount(const std::string& jobPath);

}  // namespace tarvo::render
