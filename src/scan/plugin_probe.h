// Loading a VST3 or LV2 bundle in this process to learn what it holds: the one
// place where the scanner and tarvo_preset create plug-ins. A plug-in that
// crashes or hangs here takes this process with it, so the scanner runs it
// in a child of its own.
#pragma once

#include "engine/lv2_hosting.h"
#include "scan/plugin_info.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo::scan {

// The sample rate and block size a scan prepares plug-ins for (the latency
// it lists is at this format).
constexpr double probeSampleRate = 48000.0;
constexpr int probeBlockSize = 256;

struct LoadedPlugin {
    Lv2Hosting lv2;  // an LV2 plug-in's format, which outlives it
    std::unique_ptr<juce::AudioPluginInstance> instance;  // null when it failed
    juce::PluginDescription description;
    std::string error;  // why, in one line
};

// Every plug-in class of the bundle (a path as the job would give it,
// relative paths taken against the working directory); an error when it
// holds none.
std::vector<juce::PluginDescription> findPluginClasses(const std::string& path, std::string& error);

// A path that names LV2 plug-ins: a ".lv2" bundle folder, or a plug-in URI.
bool isLv2Path(const std::string& path);

// Creates the first plug-in class of the bundle, as the bridge would (for
// an LV2 bundle, the plug-in `uri` names when it is given).
LoadedPlugin loadFirstPlugin(const std::string& path, const std::string& uri = {});

// Creates every class of the bundle and describes it: names, buses, the
// latency once prepared, every parameter (and for LV2 the units and
// presets its data gives). False with `error` when the bundle holds no
// plug-in or a VST3 class cannot be created; an LV2 plug-in that cannot is
// listed with its `problem`.
bool describeBundle(const std::string& path, std::vector<PluginInfo>& plugins, std::string& error);

// tarvo_scan's probe mode, in the child: describes the bundle and prints the
// answer (see wrapProbeAnswer), or one "tarvo_scan: " line and exit code 2.
// A plug-in that crashes or hangs here ends or stalls only this process.
int runProbe(const std::string& bundle);

}  // namespace tarvo::scan
