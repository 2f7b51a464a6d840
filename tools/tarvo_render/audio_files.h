// Reading and writing the audio files that tarvo_render renders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::render {

struct StereoAudio {
    double sampleRate = 0.0;
    std::vector<float> left;
    std::vector<float> right;
};

// WAV, AIFF, FLAC, Ogg Vorbis (WAV and AIFF only on Windows). Mono is duplicated to both channels; more
// than two channels, an unknown format or an unreadable file gives false
// with the reason in `error`.
bool readStereoFile(const std::string& path, StereoAudio& audio, std::string& error);

// True when the extension names a format we can write (.wav, .aif/.aiff, and
// where this build has the codecs .flac, .ogg).
bool writableExtension(const std::string& path);

// The extensions writableExtension accepts, for messages: ".wav, .aiff, ...".
const char* writableExtensionList();

// Writes the format the extension names: WAV as 32-bit float, AIFF and FLAC
// as 24-bit, Ogg Vorbis at a high quality. False with the reason otherwise.
bool writeStereoFile(const std::string& path, const StereoAudio& audio, std::string& error);

}  // namespace tarvo::render
