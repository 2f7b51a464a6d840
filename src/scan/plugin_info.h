// What a scan knows of a bundle (VST3 or LV2) and its plug-ins, and the JSON form in
// which tarvo_scan prints it, keeps it in its cache and hands it to Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::scan {

struct ParameterInfo {
    int index = 0;
    std::string name;
    std::string label;             // the unit, as the plug-in labels it ("dB", "ms", or empty)
    std::string defaultText;       // the display text at the default value
    double defaultNormalized = 0;  // the default as 0..1
    std::string minText;           // the display text at 0 and at 1
    std::string maxText;
    int steps = 0;                 // 0: continuous
    bool automatable = true;
    std::vector<std::string> choices;  // an enumeration's labels (the values it takes), in order
};

struct PresetInfo {
    std::string name;
    std::string uri;  // LV2: the preset's URI
};

struct PluginInfo {
    std::string format = "VST3";  // or "LV2"
    std::string path;        // the bundle
    std::string uri;         // LV2: the plug-in's URI (what a job's "path" may give)
    std::string name;
    std::string vendor;
    std::string version;
    std::string category;
    std::string uid;         // JUCE's id of the plug-in class, 8 hex digits
    std::string identifier;  // JUCE's identifier string (format, name, ids)
    int inputs = 0;          // channels of the main buses in the plug-in's default layout
    int outputs = 0;
    int latency = 0;         // samples, prepared at 48 kHz and 256 frames
    bool midiInput = false;  // it takes MIDI (an instrument, a MIDI-driven effect)
    bool instrument = false; // it takes MIDI and no audio: it plays what its MIDI input gets
    std::vector<ParameterInfo> parameters;
    std::vector<PresetInfo> presets;  // LV2: the plug-in's own presets, by name
    std::string problem;     // LV2: why the plug-in does not load (its data is listed still)
};

// One bundle's entry in the scan: its plug-ins, or why it has none.
struct BundleScan {
    std::string path;
    bool ok = false;
    std::string reason;      // when not ok: the crash line, "timed out after N s", ...
    bool fromCache = false;  // this run did not load it
    std::uintmax_t size = 0; // what the cache compares: every file's bytes, and
    std::int64_t modified = 0;  // their modification times summed, in the file clock's ticks
    std::vector<PluginInfo> plugins;
};

// The probe's answer: a JSON array of plug-ins.
std::string pluginsToJson(const std::vector<PluginInfo>& plugins);
std::optional<std::vector<PluginInfo>> pluginsFromJson(const std::string& text);

// The scan's answer, one object per plug-in (and one per failed bundle,
// with "status": "failed" and its "reason"), as tarvo_scan --json prints it.
std::string scanToJson(const std::vector<BundleScan>& bundles);

// The cache file: every bundle with its fingerprint.
std::string cacheToJson(const std::vector<BundleScan>& bundles);
std::vector<BundleScan> cacheFromJson(const std::string& text);

}  // namespace tarvo::scan
