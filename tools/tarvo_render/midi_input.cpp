/*
 * Tells from a path's extension alone whether it names a MIDI file, and picks the rate of a render
 * that has no audio file to take one from.
 */
#include "midi_input.h"

#include "job/job_settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tarvo::render {

bool isMidiPath(const std::string& path)
{
    std::string extension = std::filesystem::path(path).extension().string();
    // Folding case makes SONG.MID count as MIDI too.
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
