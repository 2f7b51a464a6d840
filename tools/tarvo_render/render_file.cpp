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

// The temporary output: removed when it goes, unless it became OUTPUT.
struct PartialFile {
    std::filesystem::path path;
    bool renamed = false;

    explicit PartialFile(std::filesystem::path at) : path(std::move(at)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile()
    {
        if (!renamed) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }

    bool renameTo(const std::filesystem::path& output, std::error_code& error)
    {
        std::filesystem::rename(path, output, error);
        renamed = !error;
        return renamed;
    }
};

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
    PartialFile temporary(temporaryPathFor(output));
    // Find out now, not after the render, whether OUTPUT's folder takes files.
    std::FILE* probe = std::fopen(temporary.path.string().c_str(), "wb");
    if (probe == nullptr)
        return fail(renderFileError, "cannot write " + outputPath);
    std::fclose(probe);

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
    if (result.report.exitCode != renderOk)
        return fail(result.report.exitCode, result.report.error);
    if (!writeStereoFile(temporary.path.string(), rendered, error))
        return fail(renderFileError, "cannot write " + outputPath + ": " + error);
    std::error_code renameError;
    if (!temporary.renameTo(output, renameError))
        return fail(renderFileError, "cannot write " + outputPath + ": " + renameError.message());
    result.audioSeconds = static_cast<double>(result.report.framesOut) / rendered.sampleRate;
    return result;
}

}  // namespace tarvo::render
