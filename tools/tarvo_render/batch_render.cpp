#include "batch_render.h"

#include "audio_files.h"
#include "output_paths.h"
#include "render_file.h"

#include "platform/engine_side.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo::render {

namespace {

namespace fs = std::filesystem;

struct BatchFile {
    std::string input;
    std::string output;
    std::string problem;      // set before rendering: the file cannot be rendered at all
    bool rendered = false;
    bool attempted = false;
    int attempts = 0;
    std::string reason;       // why it failed
    double audioSeconds = 0.0;
    double seconds = 0.0;
};

bool isAudioFile(const fs::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == ".wav" || extension == ".aif" || extension == ".aiff" || extension == ".flac" || extension == ".ogg";
}

// The output of one input: the same name (under DIR, keeping the folders
// below a folder given as INPUT) in the format asked for, else the input's
// own where it can be written, else WAV.
std::string outputFor(const RenderOptions& options, const fs::path& relative)
{
    fs::path output = fs::path(options.outDir) / relative;
    if (!options.format.empty())
        output.replace_extension("." + options.format);
    else if (!writableExtension(output.string()))
        output.replace_extension(".wav");
    return output.string();
}

struct Collected {
    std::vector<BatchFile> files;
    std::string refusal;  // an output would replace an input: nothing is rendered
};

Collected collectFiles(const RenderOptions& options)
{
    Collected collected;
    std::vector<BatchFile>& files = collected.files;
    for (const std::string& input : options.inputs) {
        const fs::path path(input);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<std::string> skipped;
            std::vector<fs::path> found;
            for (const fs::path& file : filesBelow(path, skipped))
                if (isAudioFile(file))
                    found.push_back(file);
            for (const std::string& line : skipped)
                std::fprintf(stderr, "tarvo_render: skipping %s\n", line.c_str());
            std::sort(found.begin(), found.end());
            for (const fs::path& file : found) {
                BatchFile entry;
                entry.input = file.string();
                entry.output = outputFor(options, file.lexically_relative(path));
                files.push_back(entry);
            }
        } else {
            BatchFile file;
            file.input = input;
            file.output = outputFor(options, path.filename());
            if (!fs::is_regular_file(path, error))
                file.problem = "no such file";
            files.push_back(file);
        }
    }
    // No output may replace an input, whichever file of the batch it is.
    std::map<PathKey, std::string> inputs;
    for (const BatchFile& file : files)
        inputs.emplace(inputKey(file.input), file.input);
    for (const BatchFile& file : files) {
        const auto input = inputs.find(outputKey(file.output));
        if (input != inputs.end()) {
            collected.refusal = file.output + " would replace the input " + input->second + ": choose another --out-dir";
            return collected;
        }
    }
    // Two inputs must not write one output.
    std::map<PathKey, std::string> owners;
    for (BatchFile& file : files) {
        const auto [owner, fresh] = owners.emplace(outputKey(file.output), file.input);
        if (!fresh && file.problem.empty())
            file.problem = "same output as " + owner->second;
    }
    return collected;
}

// A bridge that crashed, hung or ended badly costs the file one more try in
// a fresh bridge; anything else (the file itself, the chain) does not.
bool worthRetrying(const FileRender& rendered)
{
    return rendered.exitCode == renderBridgeError;
}

struct Progress {
    std::mutex mutex;
    bool live = false;
    std::size_t total = 0;
    std::atomic<std::size_t> done { 0 };
    std::atomic<std::size_t> failed { 0 };
    double audioSeconds = 0.0;   // rendered so far, under mutex
    std::int64_t started = 0;

    void show()
    {
        if (!live)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        const double elapsed = static_cast<double>(steadyNanos() - started) / 1e9;
        const std::size_t finished = done + failed;
        const double perFile = finished > 0 ? elapsed / static_cast<double>(finished) : 0.0;
        const double left = perFile * static_cast<double>(total - finished);
        std::fprintf(stderr, "\r\033[K%zu/%zu files done, %zu failed, %.1f s of audio per second, ETA %.0f s", finished,
                     total, failed.load(), elapsed > 0.0 ? audioSeconds / elapsed : 0.0, left);
        std::fflush(stderr);
    }
};

juce::var fileReport(const BatchFile& file)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("input", juce::String::fromUTF8(file.input.c_str()));
    object->setProperty("output", juce::String::fromUTF8(file.output.c_str()));
    object->setProperty("status", file.rendered ? "rendered" : (file.attempted ? "failed" : "not rendered"));
    if (!file.reason.empty())
        object->setProperty("reason", juce::String::fromUTF8(file.reason.c_str()));
    object->setProperty("attempts", file.attempts);
    object->setProperty("audioSeconds", file.audioSeconds);
    object->setProperty("seconds", file.seconds);
    return juce::var(object);
}

bool writeReport(const std::string& path, const RenderOptions& options, const std::vector<BatchFile>& files,
                 std::size_t rendered, std::size_t failed, double audioSeconds, double wallSeconds, bool interrupted)
{
    auto* summary = new juce::DynamicObject();
    summary->setProperty("job", juce::String::fromUTF8(options.jobPath.c_str()));
    summary->setProperty("outDir", juce::String::fromUTF8(options.outDir.c_str()));
    summary->setProperty("total", static_cast<int>(files.size()));
    summary->setProperty("rendered", static_cast<int>(rendered));
    summary->setProperty("failed", static_cast<int>(failed));
    summary->setProperty("interrupted", interrupted);
    summary->setProperty("audioSeconds", audioSeconds);
    summary->setProperty("wallSeconds", wallSeconds);
    juce::Array<juce::var> list;
    for (const BatchFile& file : files)
        list.add(fileReport(file));
    summary->setProperty("files", list);
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
    return file.replaceWithText(juce::JSON::toString(juce::var(summary)) + "\n");
}

}  // namespace

int renderBatch(const RenderOptions& options, const std::string& bridgePath)
{
    Collected collected = collectFiles(options);
    if (!collected.refusal.empty()) {
        std::fprintf(stderr, "tarvo_render: %s\n", collected.refusal.c_str());
        return renderUsageError;
    }
    std::vector<BatchFile>& files = collected.files;
    if (files.empty()) {
        std::fprintf(stderr, "tarvo_render: no audio files in %s\n", options.inputs.front().c_str());
        return renderUsageError;
    }
    std::error_code error;
    fs::create_directories(options.outDir, error);

    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    Progress progress;
    progress.live = !options.quiet && standardErrorIsTerminal();
    progress.total = files.size();
    progress.started = steadyNanos();

    std::atomic<std::size_t> next { 0 };
    auto worker = [&] {
        for (;;) {
            if (interruptRequested())
                return;
            const std::size_t index = next.fetch_add(1);
            if (index >= files.size())
                return;
            BatchFile& file = files[index];
            file.attempted = true;
            if (!file.problem.empty()) {
                file.reason = "cannot read " + file.input + ": " + file.problem;
                ++progress.failed;
                progress.show();
                continue;
            }
            std::error_code ignored;  // a folder that cannot be made fails the render, with its reason
            fs::create_directories(fs::path(file.output).parent_path(), ignored);
            const std::int64_t start = steadyNanos();
            FileRender rendered;
            for (file.attempts = 1; file.attempts <= 2; ++file.attempts) {
                rendered = renderFile(options, bridgePath, file.input, file.output, nullptr);
                if (rendered.exitCode == renderOk || !worthRetrying(rendered) || interruptRequested())
                    break;
            }
            file.attempts = std::min(file.attempts, 2);
            file.seconds = static_cast<double>(steadyNanos() - start) / 1e9;
            if (rendered.exitCode == renderOk) {
                file.rendered = true;
                file.audioSeconds = rendered.audioSeconds;
                {
                    const std::lock_guard<std::mutex> lock(progress.mutex);
                    progress.audioSeconds += rendered.audioSeconds;
                }
                ++progress.done;
            } else if (rendered.exitCode == renderInterrupted) {
                file.attempted = false;
            } else {
                file.reason = rendered.error;
                ++progress.failed;
            }
            progress.show();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::min<std::size_t>(jobs, files.size()); ++i)
        workers.emplace_back(worker);
    for (std::thread& thread : workers)
        thread.join();

    const double wallSeconds = static_cast<double>(steadyNanos() - progress.started) / 1e9;
    if (progress.live)
        std::fputs("\r\033[K", stderr);
    const bool interrupted = interruptRequested();
    const std::size_t rendered = progress.done;
    const std::size_t failed = progress.failed;
    std::fprintf(stderr, "tarvo_render: %zu of %zu files rendered, %zu failed, %.2f s of audio in %.2f s (%.1fx realtime) -> %s\n",
                 rendered, files.size(), failed, progress.audioSeconds, wallSeconds,
                 wallSeconds > 0.0 ? progress.audioSeconds / wallSeconds : 0.0, options.outDir.c_str());
    for (const BatchFile& file : files)
        if (file.attempted && !file.rendered)
            std::fprintf(stderr, "tarvo_render: failed %s: %s\n", file.input.c_str(), file.reason.c_str());
    if (!options.reportPath.empty()
        && !writeReport(options.reportPath, options, files, rendered, failed, progress.audioSeconds, wallSeconds, interrupted))
        std::fprintf(stderr, "tarvo_render: cannot write %s\n", options.reportPath.c_str());
    if (interrupted) {
        std::fputs("tarvo_render: interrupted\n", stderr);
        return renderInterrupted;
    }
    return rendered == files.size() ? renderOk : renderBatchFailures;
}

}  // namespace tarvo::render
