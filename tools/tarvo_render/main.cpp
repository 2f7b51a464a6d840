// tarvo_render: renders an audio file through a job's plug-in chain, with the
// bridge as the plug-in host, exactly as an engine would drive it.
#include "audio_files.h"
#include "progress_display.h"
#include "render_options.h"
#include "render_session.h"

#include "engine/juce_lifetime.h"
#include "platform/engine_side.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <filesystem>

namespace {

using namespace tarvo::render;

int failWith(int code, const std::string& message)
{
    std::fprintf(stderr, "tarvo_render: %s\n", message.c_str());
    return code;
}

std::string defaultBridgePath()
{
    const juce::File self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
#ifdef _WIN32
    return self.getSiblingFile("tarvo_bridge.exe").getFullPathName().toStdString();
#else
    return self.getSiblingFile("tarvo_bridge").getFullPathName().toStdString();
#endif
}

// Written beside OUTPUT and renamed over it only when complete.
std::filesystem::path temporaryPathFor(const std::filesystem::path& output)
{
    std::string name = ".";
    name += output.stem().string();
    name += ".partial-";
    name += std::to_string(tarvo::currentProcessId());
    name += output.extension().string();
    return output.parent_path() / name;
}

int render(const RenderOptions& options)
{
    const std::string bridgePath = options.bridgePath.empty() ? defaultBridgePath() : options.bridgePath;
    const juce::File bridgeFile = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(bridgePath.c_str()));
    if (!bridgeFile.existsAsFile())
        return failWith(renderBridgeError, "bridge not found: " + bridgePath);
    if (!juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(options.jobPath.c_str())).existsAsFile())
        return failWith(renderFileError, "cannot read job file " + options.jobPath);

    StereoAudio input;
    std::string error;
    if (!readStereoFile(options.inputPath, input, error))
        return failWith(renderFileError, "cannot read " + options.inputPath + ": " + error);
    if (!writableExtension(options.outputPath))
        return failWith(renderFileError, "cannot write " + options.outputPath + ": use " + writableExtensionList());

    const std::filesystem::path outputPath(options.outputPath);
    const std::filesystem::path temporary = temporaryPathFor(outputPath);
    // Find out now, not after the render, whether OUTPUT's folder takes files.
    if (std::FILE* probe = std::fopen(temporary.string().c_str(), "wb")) {
        std::fclose(probe);
    } else {
        return failWith(renderFileError, "cannot write " + options.outputPath);
    }
    auto dropTemporary = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };

    ProgressDisplay display;
    display.live = !options.quiet && tarvo::standardErrorIsTerminal();
    display.sampleRate = input.sampleRate > 0.0 ? input.sampleRate : 48000.0;
    RenderHooks hooks;
    hooks.bridgeLine = [&](const std::string& line) { showBridgeLine(display, line); };
    hooks.progress = [&](std::uint64_t done, std::uint64_t total, double elapsed) {
        showProgress(display, done, total, elapsed);
    };

    StereoAudio output;
    const RenderReport report = renderThroughBridge(options, bridgePath, input, output, hooks);
    endProgress(display);
    // What went wrong with the chain is shown even with --quiet (a terminal
    // has shown it already, as the bridge said it).
    if (!display.live)
        for (const std::string& line : report.chainProblems)
            std::fprintf(stderr, "tarvo_bridge: %s\n", line.c_str());
    if (report.noChain)
        std::fputs("tarvo_render: no fx_chain: audio passes through unchanged\n", stderr);
    if (report.exitCode != renderOk) {
        dropTemporary();
        return failWith(report.exitCode, report.error);
    }
    if (!writeStereoFile(temporary.string(), output, error)) {
        dropTemporary();
        return failWith(renderFileError, "cannot write " + options.outputPath + ": " + error);
    }
    std::error_code renameError;
    std::filesystem::rename(temporary, outputPath, renameError);
    if (renameError) {
        dropTemporary();
        return failWith(renderFileError, "cannot write " + options.outputPath + ": " + renameError.message());
    }

    const double audioSeconds = static_cast<double>(report.framesOut) / output.sampleRate;
    const int loadable = loadableSlotCount(options.jobPath);
    std::fprintf(stderr,
                 "tarvo_render: %llu frames, %.2f s of audio in %.2f s (%.1fx realtime), latency %lld samples %s, "
                 "%d of %d plug-ins loaded -> %s\n",
                 static_cast<unsigned long long>(report.framesOut), audioSeconds, report.seconds,
                 report.seconds > 0.0 ? audioSeconds / report.seconds : 0.0, static_cast<long long>(report.latency),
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
        std::printf("%s\n", renderUsageLine);
        return renderOk;
    }
    const int code = render(options);
    tarvo::shutdownJuce();
    return code;
}
