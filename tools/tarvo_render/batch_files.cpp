#include "batch_files.h"

#include "audio_files.h"
#include "output_paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

namespace tarvo::render {

namespace {

namespace fs = std::filesystem;

// An input a batch takes from a folder: audio, or a MIDI file for the
// chain's instruments.
bool isAudioFile(const fs::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == ".wav" || extension == ".aif" || extension == ".aiff" || extension == ".flac" || extension == ".ogg"
           || extension == ".mid" || extension == ".midi";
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

}  // namespace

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


FileStamp stampOf(const std::string& path)
{
    FileStamp stamp;
    std::error_code error;
    const auto bytes = fs::file_size(path, error);
    if (error)
        return stamp;
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (error)
        return stamp;
    stamp.bytes = static_cast<std::int64_t>(bytes);
    const auto system = std::chrono::file_clock::to_sys(modified);
    stamp.modifiedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
    return stamp;
}

}  // namespace tarvo::render
