// LV2 plug-ins created through JUCE's hosting: a chain entry's "path" (a
// plug-in URI, or a bundle folder whose first plug-in is taken unless
// "uri" names one) to an instance, with the reason when there is none.
// Linux only: the Windows build hosts no LV2.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>

namespace tarvo {

struct Lv2HostingData;

// JUCE's LV2 format and the folders its world has read. JUCE reads ~/.lv2,
// /usr/lib/lv2 and /usr/local/lib/lv2 when the format is made; the other
// folders of the search (LV2_PATH, the multiarch folder) and the folders of
// bundles named by path are read once each, when first needed. Made on
// the message thread, kept for the process's plug-ins (one per engine).
struct Lv2Hosting {
    std::shared_ptr<Lv2HostingData> data;
};

bool lv2Hosted();  // false where the build leaves LV2 out

// Makes the format now, if not yet made: before any plug-in of the process
// is loaded, while no thread of a plug-in's reads the environment (the
// format is made with TMPDIR pointed at a folder of this process's own).
void makeLv2Hosting(Lv2Hosting& hosting);

struct Lv2Created {
    std::unique_ptr<juce::AudioPluginInstance> instance;
    bool found = false;   // false: no such plug-in (`problem` says where it looked)
    std::string problem;  // why there is no instance
    std::string uri;      // the plug-in's URI, once found
};

// Finds and creates the plug-in for a prepare's format.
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
