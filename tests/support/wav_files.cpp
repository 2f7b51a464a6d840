/*
 * Writes and reads WAV files through JUCE, so that a test can render a real file and look at its
 * samples. The noise writer returns the buffer it wrote, which a test can keep as the expected
 * input.
 */
#include "wav_files.h"

#include <gtest/gtest.h>

#include <random>

namespace tarvo::testing_support {

// Writes `audio` as 32-bit float WAV, replacing what was there.
void writeWav(const std::string& path, const juce::AudioBuffer<float>& audio, double rate)
{
    const juce::File file(juce::String::fromUTF8(path.c_str()));
    // An output stream opened on an existing file starts at its end, so without this the new WAV
    // would follow the old bytes.
    file.deleteFile();
    std::unique_ptr<juce::FileOutputStream> stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned>(audio.getNumChannels()), 32, {}, 0));
    ASSERT_NE(writer, nullptr);
    // The writer owns the stream once it exists; until then the unique_ptr keeps it, so a failed
    // creation does not leak it.
    stream.release();
    writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
}

// Writes `channels` of noise (channel c scaled by 1/(c+1)) as 32-bit float WAV.
juce::AudioBuffer<float> writeNoiseWav(const std::string& path, int channels, int frames, double rate, float level)
{
    juce::AudioBuffer<float> audio(channels, frames);
    // The fixed seed makes equal arguments give equal noise. At level 0.3, channel 0 stays within
    // 0.3 and channel 1 within 0.15.
    std::mt19937 random(42);
    std::uniform_real_distribution<float> noise(-level, level);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            audio.setSample(c, i, noise(random) / static_cast<float>(c + 1));
    writeWav(path, audio, rate);
    return audio;
}

juce::AudioBuffer<float> readWav(const std::string& path, double* rate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File(juce::String::fromUTF8(path.c_str()))));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    if (rate != nullptr)
        *rate = reader->sampleRate;
    return audio;
}

}  // namespace tarvo::testing_support
