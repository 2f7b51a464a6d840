// tarvo_live's JACK side: the client's state, which the callbacks share
// with the main thread, and the callbacks themselves (the process callback
// on JACK's real-time thread: no allocation, no lock, no wait).
#pragma once

#include "midi_map.h"
#include "period_blocks.h"

#include "client/detail/live_rack.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo::live {

struct TrackPorts {
    jack_port_t* in[2] = {nullptr, nullptr};
    jack_port_t* out[2] = {nullptr, nullptr};
    std::atomic<bool> cameUp{false};
};

struct App {
    jack_client_t* client = nullptr;
    std::vector<std::unique_ptr<TrackPorts>> tracks;  // one per job
    std::vector<client::RackTrack> buffers;           // the callback's, one per track, made up front
    client::LiveRackHandle rack;
    PeriodBlocks periods;                       // JACK's period as the chains' blocks
    std::atomic<std::uint32_t> carryFrames{0};        // the latency that re-blocking adds
    std::atomic<std::uint32_t> unservedPeriod{0};     // a period beyond the largest: its frames
    std::atomic<bool> serverGone{false};
    std::atomic<std::uint32_t> sampleRate{0};
    // Closing: the callback leaves the rack alone from the first cycle that
    // sees `closing`, and says when it is out of the rack (`inRack`), so the
    // client is deactivated (which may cancel the process thread anywhere)
    // only between two calls of the rack.
    std::atomic<bool> closing{false};
    std::atomic<bool> inRack{false};
    jack_port_t* midiIn = nullptr;                        // with --midi or --map
    std::vector<std::unique_ptr<MidiTarget>> targets;  // each mapping in each track
    bool terminal = false;
};

// The JACK client, closed on every way out; deactivated first, so that no
// callback runs while the chain goes.
struct JackClient {
    App& app;
    bool active = false;
    explicit JackClient(App& owner) : app(owner) {}
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;
    ~JackClient();
};

// Plans JACK's period (not while a callback runs) and says what the
// callbacks cannot.
void followPeriod(App& app, jack_nframes_t frames);

// Deactivates the client once no callback is inside the rack (a period or
// two at the most; a server that stopped calling is not waited for long).
void deactivateBetweenCalls(App& app);

// The callbacks, each given the App.
int onProcess(jack_nframes_t frames, void* argument);
int onBufferSize(jack_nframes_t frames, void* argument);
int onSampleRate(jack_nframes_t rate, void* argument);
void onLatency(jack_latency_callback_mode_t mode, void* argument);
void onShutdown(void* argument);

}  // namespace tarvo::live
