// 32-bit float WAV files for the tests that render real files.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>

namespace tarvo::testing_support {

// Writes `audio` as 32-bit float WAV, replacing what was there.
void writeWav(const std::string& path, const juce::AudioBuffer<float>& audio, double rate);

// Writes `channels` of noise (channel c scaled by 1/(c+1)) as 32-bit float WAV.
juce::AudioBuffer<float> writeNoiseWav(const std::string& path, int channels, int frames, double rate = 48000.0,
                                       float level = 0.3f);

// The file's audio (empty when it cannot be read), and its rate.
juce::AudioBuffer<float> readWav(const std::string& path, double* rate = nullptr);

}  // namespace tarvo::testing_support
