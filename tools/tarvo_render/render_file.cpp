#include "render_file.h"

#include "audio_files.h"

#include "platform/engine_side.h"

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace tarvo::render {

namespace {

// Beside OUTPUT, named after it and after this process and render, so that
// renders running side by side never share one.
std::filesystem::path temporaryPathFor(const std::filesystem::path& output)
{
    static std::atomic<unsigned> made { 0 };
    std::string name = ".";
    name += output.stem().string();
    name += ".partial-";
    name += std::to_string(currentProcessId());
    name += "-";
    name += std::to_string(made.fetch_add(1));
    name += output.extension().string();
    return output.parent_path() / name;
}

}  // namespace

FileRender renderFile(const RenderOptions& options, const std::string& bridgePath, const std::string& inputPath,
                      const std::string& outputPath, ProgressDisplay* display)
{
    FileRender result;
    auto fail = [&](int code, std::string error) {
        result.exitCode = code;
        result.error = std::move(error);
        return result;
    };

    StereoAudio input;
    std::string error;
    if (!readStereoFile(inputPath, input, error))
        return fail(renderFileError, "cannot read " + inputPath + ": " + error);
    if (!writableExtension(outputPath))
        return fail(renderFileError, "cannot write " + outputPath + ": use " + writableExtensionList());

    const std::filesystem::path output(outputPath);
    const std::filesystem::path temporary = temporaryPathFor(output);
    // Find out now, not after the render, whether OUTPUT's folder takes files.
    if (std::FILE* probe = std::fopen(temporary.string().c_str(), "wb"))
        std::fclose(probe);
    else
        return fail(renderFileError, "cannot write " + outputPath);
    auto dropTemporary = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };

    RenderHooks hooks;
    if (display != nullptr) {
        display->sampleRate = input.sampleRate > 0.0 ? input.sampleRate : 48000.0;
        hooks.bridgeLine = [display](const std::string& line) { showBridgeLine(*display, line); };
        hooks.progress = [display](std::uint64_t done, std::uint64_t total, double elapsed) {
            showProgress(*display, done, total, elapsed);
        };
    }
    StereoAudio rendered;
    result.report = renderThroughBridge(options, bridgePath, input, rendered, hooks);
    if (display != nullptr)
        endProgress(*display);
    if (result.report.exitCode != renderOk) {
        dropTemporary();
        return fail(result.report.exitCode, result.report.error);
    }
    if (!writeStereoFile(temporary.string(), rendered, error)) {
        dropTemporary();
        return fail(renderFileError, "cannot write " + outputPath + ": " + error);
    }
    std::error_code renameError;
    std::filesystem::rename(temporary, output, renameError);
    if (renameError) {
        dropTemporary();
        return fail(renderFileError, "cannot write " + outputPath + ": " + renameError.message());
    }
    result.audioSeconds = static_cast<double>(result.report.framesOut) / rendered.sampleRate;
    return result;
}

}  // namespace tarvo::render
