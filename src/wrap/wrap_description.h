// What a wrapped chain is, as tarvo_wrap learns it and as the wrapper
// plug-in reads it back: the chain's slots as they loaded, and each
// parameter an LV2 host may set, with how its value in the plug-in's units
// becomes the bridge's normalised one. Plain records and their JSON (the
// chain probe's answer, and a bundle's wrap.json); no JUCE.
#pragma once

#include "wrap/value_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::wrap {

// One slot of the chain, as it loaded in the probe.
struct SlotDescription {
    std::uint32_t slot = 0;  // its place in the job's chain
    std::string format;    // "VST3" or "LV2"
    std::string name;
    std::string vendor;
    std::string category;  // VST3: "Fx|Dynamics"...; LV2: its class's label
    int inputs = 0;        // channels of the main buses
    int outputs = 0;
    int latency = 0;
    bool instrument = false;
    bool midiInput = false;
    std::string uri;       // LV2: the plug-in's URI
    std::string bundle;    // LV2: the bundle it was loaded from
};

// One parameter a host may set: the plug-in's own name and unit, its range
// and value when the chain loaded, both in the plug-in's units, and the map
// to normalised values.
struct ControlDescription {
    std::uint32_t slot = 0;
    std::uint32_t index = 0;    // the parameter's index in its plug-in
    std::string name;           // as the plug-in names it
    std::string unit;           // "dB", "ms", ... or empty
    ValueMap map;
    float value = 0.0f;         // plain, when the chain loaded
    float normalised = 0.0f;    // the same, as the plug-in holds it
    bool integer = false;
    bool toggled = false;
    bool enumeration = false;
    std::vector<std::pair<float, std::string>> scalePoints;  // value, label
    // Given by tarvo_wrap: the port's symbol and the name a host shows, and
    // those of the output that shows the value the plug-in holds now.
    std::string symbol;
    std::string portName;
    std::string shownSymbol;
    std::string shownName;
};

// The chain probe's answer: the job's chain loaded as the bridge loads it.
struct ChainDescription {
    std::vector<SlotDescription> slots;
    std::vector<ControlDescription> controls;
    int latency = 0;  // the chain's, at the probe's format
};

// A bundle's wrap.json: what the wrapper plug-in needs beside the job.
struct WrapDescription {
    std::string uri;
    std::string name;        // "NAME (tarvo)"
    std::string lv2Class;    // the plug-in's class, a full URI
    std::string wrapped;     // what was wrapped, as given (a bundle, a URI, a job)
    std::string bridge;      // the bridge program: tarvo_bridge, or tarvo_bridge.exe under Wine
    bool instrument = false; // MIDI in, no audio in
    bool midiInput = false;  // a MIDI input (an instrument's, or a chain's that has a plug-in taking MIDI)
    std::vector<ControlDescription> controls;
};

std::string chainToJson(const ChainDescription& chain);
std::optional<ChainDescription> chainFromJson(const std::string& text);

std::string wrapToJson(const WrapDescription& wrap);
std::optional<WrapDescription> wrapFromJson(const std::string& text);

}  // namespace tarvo::wrap
