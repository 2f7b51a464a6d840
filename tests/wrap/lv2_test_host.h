// A small LV2 host of the tests' own, on Debian's lilv, for what the plain
// hosts (ffmpeg, lv2apply, jalv) cannot be made to do: tell block lengths
// or not, set the free-wheeling port, split runs where a control moves,
// send MIDI at frames, save and restore a state, instantiate from a
// real-time thread. It loads the wrapper plug-ins from the folder LV2_PATH
// names, as any host does.
#pragma once

#include <lilv/lilv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::testing_support {

// What the host offers a plug-in.
struct HostOffer {
    double sampleRate = 48000.0;
    bool map = true;                 // urid:map and unmap
    std::uint32_t nominalLength = 0; // options (0: not told)
    std::uint32_t minLength = 0;
    std::uint32_t maxLength = 0;
    bool fixedLength = false;        // bufsz:fixedBlockLength
};

// A MIDI event at a frame of the whole stream.
struct MidiAt {
    std::uint64_t frame = 0;
    std::vector<std::uint8_t> bytes;
};

// A control moved at a frame of the stream: the host cuts its run there.
struct ControlAt {
    std::uint64_t frame = 0;
    std::string symbol;
    float value = 0.0f;
};

struct UridMap;

struct Lv2TestHost {
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::unique_ptr<UridMap> urids;
    std::vector<float> controls;   // one per port (the control ports' values)
    std::map<std::string, std::uint32_t> ports;  // by symbol
    std::vector<std::uint8_t> sequence;          // the MIDI input's atom sequence
    bool active = false;

    Lv2TestHost();
    ~Lv2TestHost();
    Lv2TestHost(const Lv2TestHost&) = delete;
    Lv2TestHost& operator=(const Lv2TestHost&) = delete;
};

// Loads the plug-in `uri` from LV2_PATH and instantiates it with `offer`,
// its ports connected and set to their defaults; false with why.
bool openHost(Lv2TestHost& host, const std::string& uri, const HostOffer& offer, std::string& error);

void activateHost(Lv2TestHost& host);

float control(const Lv2TestHost& host, const std::string& symbol);
void setControl(Lv2TestHost& host, const std::string& symbol, float value);

// Runs `left`/`right` through the plug-in in runs of `runLengths` (taken in
// turn, over and over), each run cut where a control moves or ends; an
// instrument gets `midi` (its input, if any, is ignored). The output, as
// long as the input.
struct Rendered {
    std::vector<float> left, right;
    std::vector<float> latencyAfterRuns;  // the latency port after each run
};
Rendered renderThrough(Lv2TestHost& host, const std::vector<float>& left, const std::vector<float>& right,
                       const std::vector<std::uint32_t>& runLengths, const std::vector<ControlAt>& moves = {},
                       const std::vector<MidiAt>& midi = {});

// The plug-in's state as lilv writes it (Turtle), ports included.
std::string saveHostState(Lv2TestHost& host);
// Restores a state saved by saveHostState: its port values too, unless
// `withPorts` is false (then only the plug-in's own state).
bool restoreHostState(Lv2TestHost& host, const std::string& state, bool withPorts);

void closeHost(Lv2TestHost& host);

}  // namespace tarvo::testing_support
