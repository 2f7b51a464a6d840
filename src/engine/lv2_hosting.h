// LV2 plug-ins created through JUCE's hosting: a chain entry's "path" (a
// plug-in URI, or a bundle folder whose first plug-in is taken unless
// "uri" names one) to an instance, with the reason when there is none.
// Linux only: the Windows build hosts no LV2.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo {

struct Lv2HostingData;

// JUCE's LV2 format and the lilv world it reads (lv2_world.h): one per
// process, shared by every engine that holds it. Made once, on the message
// thread: the bundles the process's chains name by path first (with the
// rest of their folders), then LV2_PATH's folders (or the multiarch folder),
// then JUCE's own (~/.lv2, /usr/lib/lv2, /usr/local/lib/lv2), each bundle
// read once; of two bundles of the same plug-in URI the first read is the
// one loaded (unless the later one is a newer version).
struct Lv2Hosting {
    std::shared_ptr<Lv2HostingData> data;
};

bool lv2Hosted();  // false where the build leaves LV2 out

// A slot path that names a plug-in by its URI rather than a bundle folder.
bool isLv2PluginUri(const std::string& path);

// The process's hosting for this engine: the one made already, else one made
// now with `bundles` (the folders the chains name by path) read first.
// Before any plug-in of the process is loaded, while no thread of a
// plug-in's reads the environment (the format is made with TMPDIR pointed
// at a private folder of the process's own, which goes with the hosting).
void makeLv2Hosting(Lv2Hosting& hosting, const std::vector<std::string>& bundles);

struct Lv2Created {
    std::unique_ptr<juce::AudioPluginInstance> instance;
    bool found = false;   // false: no such plug-in (`problem` says where it looked)
    std::string problem;  // why there is no instance
    std::string uri;      // the plug-in's URI, once found
};

// Finds and creates the plug-in for a prepare's format (making the hosting
// first if need be). A bundle named by path whose plug-in this process has
// from another bundle (read first, or a newer version) is refused, with why.
Lv2Created createLv2Plugin(Lv2Hosting& hosting, const std::string& path, const std::string& uri, double sampleRate,
                           int blockSize);

// The plug-in's whole state, as "preset_b64" holds it for an LV2 entry:
// the state lilv writes (Turtle text), control port values included.
juce::MemoryBlock lv2StateOf(juce::AudioPluginInstance& instance);

// Restores a saved state; false (and nothing changed) when the text is no
// state lilv reads, or a state of another plug-in.
bool restoreLv2State(juce::AudioPluginInstance& instance, const std::string& uri, const juce::MemoryBlock& state);

// One of the plug-in's own presets, by its label or its URI; false when it
// has none such.
bool applyLv2Preset(juce::AudioPluginInstance& instance, const std::string& uri, const std::string& nameOrUri);

bool isLv2Instance(juce::AudioPluginInstance& instance);

}  // namespace tarvo
