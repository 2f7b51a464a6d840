#include "render_file.h"

#include "midi_input.h"

#include "audio_files.h"

#include "client/file_replace.h"
#include "client/midi_file_input.h"
#include "midi/midi_file.h"
#include "platform/engine_side.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace tarvo::render {

namespace {

// The temporary output: made new (never a file or link that stood there),
// and removed when it goes unless it became OUTPUT.
struct PartialFile {
    std::filesystem::path path;
    bool made = false;
    bool renamed = false;

    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile()
    {
        if (made && !renamed) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }

    // False when OUTPUT's folder takes no new file.
    bool makeBeside(const std::filesystem::path& output)
    {
        for (int attempt = 0; attempt < 4 && !made; ++attempt) {
            path = client::temporaryPathBeside(output);
            made = writeNewFile(path.string(), {});
        }
        return made;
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

    // A MIDI file as the INPUT is a MIDI render with no audio input.
    RenderOptions effective = options;
    std::string audioPath = inputPath;
    if (isMidiPath(inputPath) && options.midiPath.empty()) {
        effective.midiPath = inputPath;
        audioPath.clear();
    }
    StereoAudio input;
    std::string error;
    if (!audioPath.empty() && !readStereoFile(audioPath, input, error))
        return fail(renderFileError, "cannot read " + inputPath + ": " + error);
    // MIDI for the chain's instruments, at the render's rate. With no audio
    // input the input is silence as long as the song, and the tail lets the
    // last notes' releases be heard.
    client::MidiFileInput midi;
    if (!effective.midiPath.empty()) {
        const double rate = options.sampleRate != 0 ? options.sampleRate
                            : audioPath.empty()    ? midiRenderRate(0, options.jobPath)
                                                   : input.sampleRate;
        if (!client::readMidiFileInput(effective.midiPath, rate, midi, error))
            return fail(renderFileError, "cannot read " + effective.midiPath + ": " + error);
        if (audioPath.empty()) {
            input.sampleRate = rate;
            const std::size_t frames = static_cast<std::size_t>(midi::frameAt(midi.seconds, rate));
            input.left.assign(frames, 0.0f);
            input.right.assign(frames, 0.0f);
            if (!options.tailGiven)
                effective.tailSeconds = midiTailSeconds;
        }
    }
    if (!writableExtension(outputPath))
        return fail(renderFileError, "cannot write " + outputPath + ": use " + writableExtensionList());

    const std::filesystem::path output(outputPath);
    // Made now, not after the render: a folder that takes no file fails at once.
    PartialFile temporary;
    if (!temporary.makeBeside(output))
        return fail(renderFileError, "cannot write " + outputPath);

    // --warmup: silence before time 0, for plug-ins that load in the
    // background; the MIDI waits for it, and its output is discarded.
    const std::size_t warmup = static_cast<std::size_t>(std::llround(options.warmupSeconds * input.sampleRate));
    if (warmup > 0) {
        input.left.insert(input.left.begin(), warmup, 0.0f);
        input.right.insert(input.right.begin(), warmup, 0.0f);
        for (client::MidiAtFrame& event : midi.events)
            event.frame += warmup;
    }
    RenderHooks hooks;
    hooks.midi = std::move(midi.events);
    if (display != nullptr) {
        display->sampleRate = input.sampleRate > 0.0 ? input.sampleRate : 48000.0;
        hooks.bridgeLine = [display](const std::string& line) { showBridgeLine(*display, line); };
        hooks.progress = [display](std::uint64_t done, std::uint64_t total, double elapsed) {
            showProgress(*display, done, total, elapsed);
        };
    }
    StereoAudio rendered;
    result.report = renderThroughBridge(effective, bridgePath, input, rendered, hooks);
    if (display != nullptr)
        endProgress(*display);
    if (result.report.exitCode != renderOk)
        return fail(result.report.exitCode, result.report.error);
    const std::size_t discarded = std::min(warmup, rendered.left.size());
    rendered.left.erase(rendered.left.begin(), rendered.left.begin() + static_cast<std::ptrdiff_t>(discarded));
    rendered.right.erase(rendered.right.begin(), rendered.right.begin() + static_cast<std::ptrdiff_t>(discarded));
    result.report.framesOut -= std::min<std::uint64_t>(result.report.framesOut, discarded);
    if (!writeStereoFile(temporary.path.string(), rendered, error))
        return fail(renderFileError, "cannot write " + outputPath + ": " + error);
    std::error_code renameError;
    if (!temporary.renameTo(output, renameError))
        return fail(renderFileError, "cannot write " + outputPath + ": " + renameError.message());
    result.audioSeconds = static_cast<double>(result.report.framesOut) / rendered.sampleRate;
    return result;
}

}  // namespace tarvo::render
