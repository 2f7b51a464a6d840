// tarvo_live's command line.
#pragma once

#include "client/detail/live_chain.h"
#include "client/detail/live_rack.h"
#include "midi_map.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::live {

// One job's chain: a pair of inputs and a pair of outputs.
struct LiveTrack {
    std::string jobPath;
    std::string name;                   // with one job the client's, else the ports' prefix
    std::vector<std::string> inPorts;   // ports to connect its inputs from (0 or 2)
    std::vector<std::string> outPorts;  // ports to connect its outputs to (0 or 2)
};

struct LiveCommandLine {
    std::vector<LiveTrack> tracks;      // one per job, in order
    client::LiveMode mode = client::LiveMode::synchronous;
    std::int64_t deadlineMicros = 0;    // 0: 60 % of a block
    client::LiveFallback fallback = client::LiveFallback::dry;
    std::string bridgePath;             // empty: tarvo_bridge beside this program
    client::RackIsolation isolation;    // how the tracks' chains share bridge processes
    std::string midiPort;               // a JACK MIDI output to take controllers from
    std::vector<MidiMapping> maps;      // controllers on parameters, in every job that has them
    bool help = false;
};

constexpr const char* liveUsageLine =
    "usage: tarvo_live JOB.json [JOB.json...] [--name NAME]... [--in PORT,PORT]... [--out PORT,PORT]..."
    " [--mode sync|pipelined] [--deadline-us N] [--fallback dry|silence] [--bridge PATH]"
    " [--isolation individually|by-plugin|together|N] [--midi PORT] [--map \"[ch N] cc C = SLOT:NAME\"]...";

// The client's name: the one track's name, or tarvo_live for a rack.
std::string clientName(const LiveCommandLine& command);

// Fills `options`; on a malformed command line false with the reason. The
// k-th --name, --in and --out belong to the k-th job; a track without a name
// is named after its job file ("drums.json" → drums), made unique.
bool parseLiveCommandLine(int argc, const char* const* argv, LiveCommandLine& options, std::string& error);

}  // namespace tarvo::live
