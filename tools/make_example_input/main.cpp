// Writes the example input that the README's main job renders: a few seconds
// of stereo 48 kHz float WAV with plucked chords and noise hits, loud and
// quiet passages, so that a compressor and a maximiser have work to do.
//   make_example_input OUTPUT.wav [seconds]
#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/juce_lifetime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_example_input OUTPUT.wav [seconds]\n");
        return 1;
    }
    const double rate = 48000.0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 6.0;
    const int frames = static_cast<int>(rate * seconds);
    juce::AudioBuffer<float> audio(2, frames);
    audio.clear();

    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double chords[4][3] = {{220.0, 277.18, 329.63}, {196.0, 246.94, 293.66},
                                 {174.61, 220.0, 261.63}, {196.0, 246.94, 311.13}};
    const double beat = 0.5;  // seconds
    for (int i = 0; i < frames; ++i) {
        const double t = i / rate;
        const int beatIndex = static_cast<int>(t / beat);
        const double inBeat = t - beatIndex * beat;
        // Every other bar is quiet: the compressor's and maximiser's job.
        const double level = (beatIndex / 4) % 2 == 0 ? 0.6 : 0.12;
        const double* chord = chords[(beatIndex / 2) % 4];
        double left = 0.0, right = 0.0;
        for (int n = 0; n < 3; ++n) {
            const double pluck = std::exp(-inBeat * 6.0) * std::sin(2.0 * juce::MathConstants<double>::pi * chord[n] * t);
            left += pluck * (n == 0 ? 0.5 : 0.25);
            right += pluck * (n == 2 ? 0.5 : 0.25);
        }
        const double hit = beatIndex % 2 == 1 ? std::exp(-inBeat * 40.0) * noise(random) * 0.8 : 0.0;
        audio.setSample(0, i, static_cast<float>(level * (left + hit)));
        audio.setSample(1, i, static_cast<float>(level * (right + hit)));
    }

    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    file.deleteFile();
    std::unique_ptr<juce::FileOutputStream> stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        stream != nullptr ? wav.createWriterFor(stream.get(), rate, 2, 32, {}, 0) : nullptr);
    if (writer == nullptr) {
        std::fprintf(stderr, "make_example_input: cannot write %s\n", argv[1]);
        return 1;
    }
    stream.release();
    const bool written = writer->writeFromAudioSampleBuffer(audio, 0, frames);
    writer.reset();
    tarvo::shutdownJuce();
    return written ? 0 : 1;
}
