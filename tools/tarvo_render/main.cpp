// tarvo_render: renders an audio file through a job's plug-in chain, with the
// bridge as the plug-in host, exactly as an engine would drive it.
#include "batch_render.h"
#include "cluster_handoff.h"
#include "output_paths.h"
#include "progress_display.h"
#include "render_file.h"
#include "render_options.h"
#include "render_session.h"

#include "client/wine_bridge.h"
#include "engine/juce_lifetime.h"
#include "install_places.h"
#include "program_beside.h"
#include "job/job_settings.h"
#include "platform/engine_side.h"

#include <juce_core/juce_core.h>

#include <cstdio>

namespace {

using namespace tarvo::render;

int failWith(int code, const std::string& message)
{
    std::fprintf(stderr, "tarvo_render: %s\n", message.c_str());
    return code;
}

std::string defaultBridgePath()
{
    // The running program's own path (/proc/self/exe), not JUCE's guess
    // from argv[0]: started by its bare name from the PATH, that guess is
    // the working folder.
    return tarvo::tools::programBeside("tarvo_bridge");
}

// The Windows bridge (see install_places.h); empty when none.
std::string windowsBridgePath()
{
    const std::string folder = tarvo::tools::windowsProgramsFolder();
    return folder.empty() ? std::string() : folder + "/tarvo_bridge.exe";
}

// --bridge, else the Windows bridge for --wine or for a chain that only it
// can load (saying so), else tarvo_bridge beside this program.
std::string chooseBridge(const RenderOptions& options)
{
    if (!options.bridgePath.empty())
        return options.bridgePath;
    if (options.wine)
        return windowsBridgePath();
#ifndef _WIN32
    if (tarvo::client::chainIsWindowsOnly(tarvo::readJobText(options.jobPath))) {
        const std::string bridge = windowsBridgePath();
        if (!bridge.empty())
            std::fprintf(stderr, "tarvo_render: the chain's plug-ins are Windows-only (x86_64-win): running the Windows bridge"
                                 " under Wine (%s)\n", bridge.c_str());
        return bridge;
    }
#endif
    return defaultBridgePath();
}

int render(const RenderOptions& options)
{
    const std::string bridgePath = chooseBridge(options);
    if (bridgePath.empty())
        return failWith(renderBridgeError, "the Windows bridge (tarvo_bridge.exe beside tarvo_wine_launcher.exe) not found:"
                                           " set TARVO_WINDOWS_DIR to its folder");
    const juce::File bridgeFile = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(bridgePath.c_str()));
    if (!bridgeFile.existsAsFile())
        return failWith(renderBridgeError, "bridge not found: " + bridgePath);
    if (!juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(options.jobPath.c_str())).existsAsFile())
        return failWith(renderFileError, "cannot read job file " + options.jobPath);
    if (options.batch)
        return renderBatch(options, bridgePath);

    if (!options.inputPath.empty() && inputKey(options.inputPath) == outputKey(options.outputPath))
        return failWith(renderUsageError, "OUTPUT would replace the input " + options.inputPath);

    ProgressDisplay display;
    display.live = !options.quiet && tarvo::standardErrorIsTerminal();
    display.verbose = options.verbose;
    const FileRender rendered = renderFile(options, bridgePath, options.inputPath, options.outputPath, &display);
    const RenderReport& report = rendered.report;
    // What went wrong with the chain is shown even with --quiet (a terminal
    // has shown it already, as the bridge said it).
    if (!display.live)
        for (const std::string& line : report.chainProblems)
            std::fprintf(stderr, "tarvo_bridge: %s\n", line.c_str());
    if (report.noChain)
        std::fputs("tarvo_render: no fx_chain: audio passes through unchanged\n", stderr);
    for (const std::string& line : report.latencyShifts)
        std::fprintf(stderr, "tarvo_render: %s\n", line.c_str());
    if (rendered.exitCode != renderOk)
        return failWith(rendered.exitCode, rendered.error);

    const int loadable = loadableSlotCount(options.jobPath);
    std::fprintf(stderr,
                 "tarvo_render: %llu frames, %.2f s of audio in %.2f s (%.1fx realtime), latency %lld samples %s, "
                 "%d of %d plug-ins loaded -> %s\n",
                 static_cast<unsigned long long>(report.framesOut), rendered.audioSeconds, report.seconds,
                 report.seconds > 0.0 ? rendered.audioSeconds / report.seconds : 0.0, static_cast<long long>(report.latency),
                 report.latencyCompensated ? "compensated" : (report.latency == 0 ? "(none)" : "not compensated"),
                 report.pluginsLoaded, loadable, options.outputPath.c_str());
    return renderOk;
}

}  // namespace

int main(int argc, char** argv)
{
    tarvo::catchInterrupts();
    RenderOptions options;
    std::string error;
    if (!parseRenderOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tarvo_render: %s\n%s\n", error.c_str(), renderUsageLine);
        return renderUsageError;
    }
    if (options.help) {
        std::printf("%s\n%s\n", renderUsageLine, renderHelpLine);
        return renderOk;
    }
    if (!options.scheduler.empty())
        return handOffToCluster(argc, argv);
    const int code = render(options);
    tarvo::shutdownJuce();
    return code;
}
