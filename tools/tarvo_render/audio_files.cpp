/*
 * Decodes an audio file into a left and a right float vector and encodes such a pair into a file,
 * both through JUCE's format classes. A failure comes back as false with a short reason in the
 * error string. On writing, the extension alone chooses the encoder. The codec switch governs the
 * message texts, the extension test and the encoder choice, and these have to agree when a format
 * is added.
 */
#include "audio_files.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace tarvo::render {

namespace {

// Debian has FLAC and Vorbis for Linux only: a Windows build reads and writes
// WAV and AIFF.
#if JUCE_USE_FLAC && JUCE_USE_OGGVORBIS
constexpr const char* readableFormats = "a WAV, AIFF, FLAC or Ogg Vorbis file";
constexpr const char* writableFormats = ".wav, .aiff, .flac or .ogg";
#else
constexpr const char* readableFormats = "a WAV or AIFF file";
constexpr const char* writableFormats = ".wav or .aiff";
#endif

// Resolves a relative path against the working directory, since juce::File itself expects an
// absolute one; an absolute path comes through unchanged.
juce::File fileOf(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

}  // namespace

// The checks all come before audio is touched, so a false return leaves the caller's audio as it
// was.
bool readStereoFile(const std::string& path, StereoAudio& audio, std::string& error)
{
    const juce::File file = fileOf(path);
    if (!file.existsAsFile()) {
        error = "no such file";
        return false;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr) {
        error = std::string("not ") + readableFormats;
        return false;
    }
    if (reader->numChannels < 1 || reader->numChannels > 2) {
        error = std::to_string(reader->numChannels) + " channels (only mono and stereo are rendered)";
        return false;
    }
    // The buffer counts frames in int while the reader's length is 64-bit. The limit of 2147483647
    // frames is about 12.4 hours at 48000 Hz.
    if (reader->lengthInSamples > static_cast<juce::int64>(std::numeric_limits<int>::max())) {
        error = "file too long";
        return false;
    }
    const int frames = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), frames);
    // An empty file skips the read and succeeds with two empty vectors.
    if (frames > 0 && !reader->read(&buffer, 0, frames, 0, true, true)) {
        error = "read error";
        return false;
    }
    audio.sampleRate = reader->sampleRate;
    audio.left.assign(buffer.getReadPointer(0), buffer.getReadPointer(0) + frames);
    const int rightChannel = buffer.getNumChannels() > 1 ? 1 : 0;
    audio.right.assign(buffer.getReadPointer(rightChannel), buffer.getReadPointer(rightChannel) + frames);
    return true;
}

const char* writableExtensionList()
{
    return writableFormats;
}

bool writableExtension(const std::string& path)
{
    const juce::String extension = fileOf(path).getFileExtension().toLowerCase();
    return extension == ".wav" || extension == ".aif" || extension == ".aiff"
#if JUCE_USE_FLAC && JUCE_USE_OGGVORBIS
        || extension == ".flac" || extension == ".ogg"
#endif
        ;
}

// Both channels must hold the same number of samples: the count is taken from left and used for
// right too. An unknown extension is refused before the file is opened, so an existing file keeps
// its content.
bool writeStereoFile(const std::string& path, const StereoAudio& audio, std::string& error)
{
    const juce::File file = fileOf(path);
    const juce::String extension = file.getFileExtension().toLowerCase();
    std::unique_ptr<juce::AudioFormat> format;
    int bits = 24;
    int quality = 0;
    if (extension == ".wav") {
        format = std::make_unique<juce::WavAudioFormat>();
        bits = 32;  // IEEE float: the rendered samples exactly
    } else if (extension == ".aif" || extension == ".aiff") {
        format = std::make_unique<juce::AiffAudioFormat>();
#if JUCE_USE_FLAC && JUCE_USE_OGGVORBIS
    } else if (extension == ".flac") {
        format = std::make_unique<juce::FlacAudioFormat>();
    } else if (extension == ".ogg") {
        format = std::make_unique<juce::OggVorbisAudioFormat>();
        bits = 16;
        // The quality is an index into the encoder's own list, the last but one: 8 in a list of
        // ten, and 0 when the list is shorter than two.
        quality = juce::jmax(0, format->getQualityOptions().size() - 2);
#endif
    } else {
        error = "unknown output format " + extension.toStdString() + " (use " + writableFormats + ")";
        return false;
    }

    std::unique_ptr<juce::FileOutputStream> stream = file.createOutputStream();
    if (stream == nullptr || stream->failedToOpen()) {
        error = "cannot write " + path;
        return false;
    }
    // JUCE opens an existing file with the position at its end; without going back to 0 and
    // cutting there, the new audio would follow the old bytes.
    stream->setPosition(0);
    stream->truncate();
    std::unique_ptr<juce::AudioFormatWriter> writer(
        format->createWriterFor(stream.get(), audio.sampleRate, 2, bits, {}, quality));
    if (writer == nullptr) {
        error = "cannot encode " + extension.toStdString() + " at " + std::to_string(audio.sampleRate) + " Hz";
        return false;
    }
    stream.release();  // the writer owns it now

    const float* channels[2] = {audio.left.data(), audio.right.data()};
    if (!writer->writeFromFloatArrays(channels, 2, static_cast<int>(audio.left.size()))) {
        error = "write error on " + path;
        return false;
    }
    // Closing the writer finishes the file (headers, the encoder's last frames).
    writer.reset();
    return true;
}

}  // namespace tarvo::render
