#include "midi_input.h"

#include "job/job_settings.h"
#include "midi/midi_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarvo::render {

bool readMidiInput(const std::string& path, double sampleRate, MidiInput& input, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot be opened";
        return false;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const midi::Song song = midi::readSong(bytes.data(), bytes.size());
    if (!song.error.empty()) {
        error = song.error;
        return false;
    }
    input.seconds = song.lastSeconds;
    input.events.clear();
    for (const midi::TimedEvent& event : song.events)
        input.events.push_back(client::MidiAtFrame{midi::frameAt(event.seconds, sampleRate),
                                                   {event.bytes.bytes[0], event.bytes.bytes[1], event.bytes.bytes[2]},
                                                   event.bytes.size});
    return true;
}

bool isMidiPath(const std::string& path)
{
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == ".mid" || extension == ".midi";
}

double midiRenderRate(std::uint32_t sampleRateOption, const std::string& jobPath)
{
    if (sampleRateOption != 0)
        return sampleRateOption;
    return loadJobSettings(readJobText(jobPath)).jobSampleRate;
}

}  // namespace tarvo::render
