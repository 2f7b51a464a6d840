/*
 * Maps a Windows bundle folder to the DLL inside it; a folder without that inner file keeps its
 * own path.
 */
#include "engine/plugin_file.h"

namespace tarvo {

juce::String vst3SearchPath(const juce::File& file)
{
#if JUCE_WINDOWS
    if (file.isDirectory()) {
        const juce::File inner = file.getChildFile("Contents").getChildFile("x86_64-win").getChildFile(file.getFileName());
        if (inner.existsAsFile())
            return inner.getFullPathName();
    }
#endif
    return file.getFullPathName();
}

}  // namespace tarvo
