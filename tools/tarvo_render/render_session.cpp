/*
 * Runs one offline render: the options are translated for client::renderOffline, which reads the
 * input channels and fills the output ones, and its result is turned into a report with an exit
 * code. The code here converts units on the way in, and turns results into text and codes on the
 * way out. After the render the job file is read again to work out how many plug-ins loaded.
 */
#include "render_session.h"

#include "client/bridge_lines.h"
#include "client/offline_render.h"
#include "platform/engine_side.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"

#include <algorithm>
#include <cstdio>
#include <cmath>

namespace tarvo::render {

int loadableSlotCount(const std::string& jobPath)
{
    const JobSettings job = loadJobSettings(readJobText(jobPath));
    int count = 0;
    for (const ChainSlot& slot : parseChainSlots(job.chainText)) {
        // A bypassed slot, one of another kind or one without a path is left out, so that it
        // cannot inflate the loaded count.
        if (!slot.bypass && isLoadableKind(slot.kind) && !slot.path.empty())
            ++count;
    }
    return count;
}

RenderReport renderThroughBridge(const RenderOptions& options, const std::string& bridgePath,
                                 const StereoAudio& input, StereoAudio& output, const RenderHooks& hooks)
{
    client::OfflineOptions offline;
    offline.bridgePath = bridgePath;
    offline.jobPath = options.jobPath;
    // Zero means no rate was chosen, and the input's own rate is used, rounded to a whole number.
    offline.sampleRate = options.sampleRate != 0 ? options.sampleRate
                                                 : static_cast<std::uint32_t>(std::lround(input.sampleRate));
    offline.blockSize = options.blockSize;
    offline.compensateLatency = options.compensateLatency;
    // Seconds become frames at the input's rate: a tail of 2.5 s at 48000 Hz is 120000 frames.
    offline.tailFrames = static_cast<std::uint64_t>(std::llround(options.tailSeconds * input.sampleRate));
    offline.allowMissing = options.allowMissing;
    offline.realtime = options.realtime;
    offline.hangTimeoutMs = static_cast<int>(std::lround(options.hangSeconds * 1000.0));
    offline.readyTimeoutMs = static_cast<int>(std::lround(options.loadSeconds * 1000.0));
    offline.onLine = hooks.bridgeLine;
    offline.onProgress = hooks.progress;
    offline.stopRequested = [] { return interruptRequested(); };
    offline.midi = hooks.midi;

    const client::OfflineRender rendered = client::renderOffline(offline, input.left.data(), input.right.data(),
                                                                 input.left.size(), output.left, output.right);
    output.sampleRate = input.sampleRate;

    RenderReport report;
    report.error = rendered.error;
    report.framesOut = rendered.framesOut;
    report.latency = rendered.latency;
    report.latencyCompensated = rendered.latencyCompensated;
    report.noChain = rendered.noChain;
    report.chainProblems = rendered.chainProblems;
    report.seconds = rendered.seconds;
    for (const client::RenderedShift& shift : rendered.shifts)
        report.latencyShifts.push_back(client::describeShift(shift, input.sampleRate, options.compensateLatency));
    if (rendered.lateChanges > 0)
        report.latencyShifts.push_back(client::describeLateChanges(rendered.lateChanges));
    const auto failed = std::count_if(rendered.chainProblems.begin(), rendered.chainProblems.end(),
                                      [](const std::string& line) { return client::failedPluginPath(line).has_value(); });
    // Three loadable slots and one failure line give 2. The clamp keeps the count at zero when
    // there are more failure lines than slots.
    report.pluginsLoaded = std::max(0, loadableSlotCount(options.jobPath) - static_cast<int>(failed));
    switch (rendered.end) {
    case client::RenderEnd::done: report.exitCode = renderOk; break;
    case client::RenderEnd::chainFailed: report.exitCode = renderChainError; break;
    case client::RenderEnd::interrupted: report.exitCode = renderInterrupted; break;
    // Any end without a case of its own counts as a bridge error, so a newly added one is not
    // reported as success.
    default: report.exitCode = renderBridgeError; break;
    }
    return report;
}

}  // namespace tarvo::render
