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

// WAV, AIFF, FLAC, Ogg Vorbis. Mono is duplicated to both channels; more
// than two channels, an unknown format or an unreadable file gives false
// with the reason in `error`.
bool readStereoFile(const std::string& path, StereoAudio& audio, std::string& error);

// True when the extension names a format we can write (.wav, .aif/.aiff, .flac, .ogg).
bool writableExtension(const std::string& path);

// Writes the format the extension names: WAV as 32-bit float, AIFF and FLAC
// as 24-bit, Ogg Vorbis at a high quality. False with the reason otherwise.
bool writeStereoFile(const std::string& path, const StereoAudio& audio, std::string& error);

}  // namespace tarvo::render
