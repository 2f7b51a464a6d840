// tarvo_live: a JACK client that runs jobs' chains live, each in a bridge of
// its own, through the supervised live chain (several in one callback, a
// rack): two inputs and two outputs per job, the server's rate and buffer
// size followed, each track's latency reported to JACK, a crashed or hung
// bridge replaced while that track's dry input plays.
#include "live_options.h"
#include "period_blocks.h"
#include "program_beside.h"

#include "client/live_rack.h"
#include "platform/engine_side.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvo;

enum LiveExit : int {
    liveOk = 0,
    liveUsage = 1,
    liveNoServer = 2,      // no JACK server, or it would not take our client or ports
    liveNeverCameUp = 3,   // the chain never served
};

// How long a JACK server that does not take our client yet is waited for.
constexpr std::int64_t serverWaitNanos = 5'000'000'000;

struct TrackPorts {
    jack_port_t* in[2] = {nullptr, nullptr};
    jack_port_t* out[2] = {nullptr, nullptr};
    std::atomic<bool> cameUp{false};
};

struct App {
    jack_client_t* client = nullptr;
    std::vector<std::unique_ptr<TrackPorts>> tracks;  // one per job
    std::vector<client::RackTrack> buffers;           // the callback's, one per track, made up front
    std::unique_ptr<client::LiveRack> rack;
    live::PeriodBlocks periods;                       // JACK's period as the chains' blocks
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
    std::vector<std::unique_ptr<live::MidiTarget>> targets;  // each mapping in each track
    bool terminal = false;
};

void deactivateBetweenCalls(App& app);

// The JACK client, closed on every way out; deactivated first, so that no
// callback runs while the chain goes.
struct JackClient {
    App& app;
    bool active = false;
    explicit JackClient(App& owner) : app(owner) {}
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;
    ~JackClient()
    {
        if (app.client == nullptr)
            return;
        if (active)
            deactivateBetweenCalls(app);
        jack_client_close(app.client);
        app.client = nullptr;
    }
};

// Plans JACK's period (not while a callback runs) and says what the
// callbacks cannot.
void followPeriod(App& app, jack_nframes_t frames)
{
    live::startPeriod(app.periods, frames);
    app.carryFrames.store(app.periods.plan.carryFrames);
    app.unservedPeriod.store(app.periods.plan.served ? 0 : frames);
}

// The period's controller messages onto the parameters mapped to them, each
// at its event's frame (at the next block's start where the period is
// re-blocked, the frames of a call then not being the period's).
void takeControllers(App& app, jack_nframes_t frames)
{
    void* buffer = jack_port_get_buffer(app.midiIn, frames);
    const std::uint32_t events = jack_midi_get_event_count(buffer);
    const bool wholeBlocks = app.periods.plan.carryFrames == 0;
    for (std::uint32_t e = 0; e < events; ++e) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, e) != 0 || event.size < 3)
            continue;
        for (const std::unique_ptr<live::MidiTarget>& target : app.targets) {
            const std::uint32_t index = target->index.load(std::memory_order_acquire);
            if (index == live::MidiTarget::noIndex || !live::mappingTakes(target->mapping, event.buffer[0], event.buffer[1]))
                continue;
            client::setParameter(*app.rack->chains[target->track], target->mapping.slot, index,
                                 live::controllerValue(event.buffer[2]), wholeBlocks ? event.time : 0);
        }
    }
}

int onProcess(jack_nframes_t frames, void* argument)
{
    App& app = *static_cast<App*>(argument);
    app.inRack.store(true, std::memory_order_seq_cst);
    if (app.closing.load(std::memory_order_seq_cst)) {
        app.inRack.store(false, std::memory_order_seq_cst);
        for (const std::unique_ptr<TrackPorts>& ports : app.tracks)
            for (jack_port_t* out : ports->out)
                std::fill_n(static_cast<float*>(jack_port_get_buffer(out, frames)), frames, 0.0f);
        return 0;
    }
    for (std::size_t t = 0; t < app.tracks.size(); ++t) {
        const TrackPorts& ports = *app.tracks[t];
        client::RackTrack& track = app.buffers[t];
        track.inLeft = static_cast<const float*>(jack_port_get_buffer(ports.in[0], frames));
        track.inRight = static_cast<const float*>(jack_port_get_buffer(ports.in[1], frames));
        track.outLeft = static_cast<float*>(jack_port_get_buffer(ports.out[0], frames));
        track.outRight = static_cast<float*>(jack_port_get_buffer(ports.out[1], frames));
    }
    if (app.midiIn != nullptr)
        takeControllers(app, frames);
    live::servePeriod(app.periods, *app.rack, app.buffers.data(), frames);
    app.inRack.store(false, std::memory_order_seq_cst);
    return 0;
}

// Deactivates the client once no callback is inside the rack (a period or
// two at the most; a server that stopped calling is not waited for long).
void deactivateBetweenCalls(App& app)
{
    app.closing.store(true, std::memory_order_seq_cst);
    const std::int64_t giveUp = steadyNanos() + 500'000'000;
    while (app.inRack.load(std::memory_order_seq_cst) && steadyNanos() < giveUp)
        sleepMilliseconds(1);
    jack_deactivate(app.client);
}

int onBufferSize(jack_nframes_t frames, void* argument)
{
    App& app = *static_cast<App*>(argument);
    followPeriod(app, frames);
    const std::uint32_t block = app.periods.plan.blockSize;
    if (block != 0 && block != app.rack->chains.front()->blockSize.load())
        client::requestRackFormat(*app.rack, app.sampleRate.load(), block);
    return 0;
}

int onSampleRate(jack_nframes_t rate, void* argument)
{
    App& app = *static_cast<App*>(argument);
    if (app.sampleRate.exchange(rate) != rate)
        client::requestRackFormat(*app.rack, rate, app.rack->chains.front()->blockSize.load());
    return 0;
}

// What each track adds to the latency of whatever flows through it.
void onLatency(jack_latency_callback_mode_t mode, void* argument)
{
    App& app = *static_cast<App*>(argument);
    for (std::size_t t = 0; t < app.tracks.size(); ++t) {
        const TrackPorts& ports = *app.tracks[t];
        const auto ours = static_cast<jack_nframes_t>(std::max<std::int64_t>(client::liveLatency(*app.rack->chains[t]), 0)
                                                      + app.carryFrames.load());
        for (int channel = 0; channel < 2; ++channel) {
            jack_latency_range_t range;
            if (mode == JackCaptureLatency) {
                jack_port_get_latency_range(ports.in[channel], JackCaptureLatency, &range);
                range.min += ours;
                range.max += ours;
                jack_port_set_latency_range(ports.out[channel], JackCaptureLatency, &range);
            } else {
                jack_port_get_latency_range(ports.out[channel], JackPlaybackLatency, &range);
                range.min += ours;
                range.max += ours;
                jack_port_set_latency_range(ports.in[channel], JackPlaybackLatency, &range);
            }
        }
    }
}

void onShutdown(void* argument)
{
    static_cast<App*>(argument)->serverGone.store(true);
}

int failWith(int code, const std::string& message)
{
    std::fprintf(stderr, "tarvo_live: %s\n", message.c_str());
    return code;
}

std::string siblingBridge()
{
    return tools::programBeside("tarvo_bridge");
}

// "tarvo_live: " for one track, "tarvo_live: NAME: " for each of a rack's.
std::string prefixOf(const live::LiveCommandLine& command, std::size_t track)
{
    return command.tracks.size() == 1 ? "tarvo_live: " : "tarvo_live: " + command.tracks[track].name + ": ";
}

void showStatus(App& app)
{
    std::uint64_t blocks = 0, misses = 0, fallback = 0;
    unsigned restarts = 0, moved = 0;
    for (const std::unique_ptr<client::LiveChain>& chain : app.rack->chains) {
        const client::LiveStatus status = client::readLiveStatus(chain->status);
        moved += status.movedOut ? 1 : 0;
        blocks = std::max(blocks, status.blocks);
        misses += status.deadlineMisses;
        fallback += status.fallbackBlocks;
        restarts += status.restarts;
    }
    const client::LiveStatus first = client::readLiveStatus(app.rack->chains.front()->status);
    std::fprintf(stderr, "\r\033[K%s  blocks %" PRIu64 "  misses %" PRIu64 "  fallback %" PRIu64 "  restarts %u  latency %" PRId64
                         "  DSP %.1f%%%s",
                 app.tracks.size() == 1 ? client::liveStateName(first.state) : "rack", blocks, misses, fallback, restarts,
                 first.latency, static_cast<double>(jack_cpu_load(app.client)),
                 moved == 0 ? "" : ("  moved out " + std::to_string(moved)).c_str());
    std::fflush(stderr);
}

bool registerPorts(App& app, const live::LiveCommandLine& command)
{
    for (const live::LiveTrack& track : command.tracks) {
        auto ports = std::make_unique<TrackPorts>();
        const std::string prefix = command.tracks.size() == 1 ? "" : track.name + "_";
        const std::string names[2][2] = {{prefix + "in_1", prefix + "in_2"}, {prefix + "out_1", prefix + "out_2"}};
        for (int channel = 0; channel < 2; ++channel) {
            ports->in[channel] = jack_port_register(app.client, names[0][channel].c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            ports->out[channel] = jack_port_register(app.client, names[1][channel].c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            if (ports->in[channel] == nullptr || ports->out[channel] == nullptr)
                return false;
        }
        app.tracks.push_back(std::move(ports));
    }
    app.buffers.resize(app.tracks.size());
    if (!command.midiPort.empty() || !command.maps.empty()) {
        app.midiIn = jack_port_register(app.client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (app.midiIn == nullptr)
            return false;
    }
    for (const live::MidiMapping& mapping : command.maps) {
        for (std::size_t t = 0; t < command.tracks.size(); ++t) {
            auto target = std::make_unique<live::MidiTarget>();
            target->mapping = mapping;
            target->track = t;
            app.targets.push_back(std::move(target));
        }
    }
    return true;
}

// Finds each mapped parameter in each track's chain once that chain serves
// (asked of its bridge, off the audio thread); says what it found or why not.
void resolveTargets(App& app, const live::LiveCommandLine& command)
{
    for (const std::unique_ptr<live::MidiTarget>& target : app.targets) {
        if (target->index.load() != live::MidiTarget::noIndex || target->said || !app.tracks[target->track]->cameUp.load())
            continue;
        const live::MidiMapping& mapping = target->mapping;
        std::string error;
        const std::optional<std::uint32_t> index =
            client::findLiveParameter(*app.rack->chains[target->track], mapping.slot, mapping.name, error);
        const std::string what = "cc " + std::to_string(mapping.controller)
            + (mapping.channel != 0 ? " on channel " + std::to_string(mapping.channel) : std::string())
            + " to slot " + std::to_string(mapping.slot) + " \"" + mapping.name + "\"";
        if (index) {
            target->index.store(*index, std::memory_order_release);
            std::fprintf(stderr, "%s%smapped %s (parameter %u)\n", app.terminal ? "\r\033[K" : "",
                         prefixOf(command, target->track).c_str(), what.c_str(), *index);
        } else {
            target->said = true;
            std::fprintf(stderr, "%s%scannot map %s: %s\n", app.terminal ? "\r\033[K" : "",
                         prefixOf(command, target->track).c_str(), what.c_str(), error.c_str());
        }
        std::fflush(stderr);
    }
}

void connectPorts(App& app, const live::LiveCommandLine& command)
{
    for (std::size_t t = 0; t < command.tracks.size(); ++t) {
        const live::LiveTrack& track = command.tracks[t];
        const TrackPorts& ports = *app.tracks[t];
        for (std::size_t channel = 0; channel < 2; ++channel) {
            if (!track.inPorts.empty()
                && jack_connect(app.client, track.inPorts[channel].c_str(), jack_port_name(ports.in[channel])) != 0)
                std::fprintf(stderr, "tarvo_live: cannot connect %s\n", track.inPorts[channel].c_str());
            if (!track.outPorts.empty()
                && jack_connect(app.client, jack_port_name(ports.out[channel]), track.outPorts[channel].c_str()) != 0)
                std::fprintf(stderr, "tarvo_live: cannot connect %s\n", track.outPorts[channel].c_str());
        }
    }
}

int run(const live::LiveCommandLine& command)
{
    App app;
    app.terminal = standardErrorIsTerminal();
    JackClient jack(app);
    jack_status_t status{};
    // A server that is starting (started along with us) may not take
    // clients yet: it is given a few seconds.
    const std::int64_t joinBy = steadyNanos() + serverWaitNanos;
    for (;;) {
        app.client = jack_client_open(live::clientName(command).c_str(), JackNoStartServer, &status);
        if (app.client != nullptr || steadyNanos() > joinBy || interruptRequested())
            break;
        sleepMilliseconds(100);
    }
    if (app.client == nullptr) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
        return failWith(liveNoServer, std::string("no JACK server to join (status ") + code + ")");
    }
    if (!registerPorts(app, command))
        return failWith(liveNoServer, "JACK refused our ports");

    std::vector<client::LiveOptions> tracks;
    app.sampleRate.store(jack_get_sample_rate(app.client));
    live::makePeriodBlocks(app.periods, app.tracks.size());
    followPeriod(app, jack_get_buffer_size(app.client));
    for (std::size_t t = 0; t < command.tracks.size(); ++t) {
        client::LiveOptions options;
        options.bridgePath = command.bridgePath.empty() ? siblingBridge() : command.bridgePath;
        options.jobPath = command.tracks[t].jobPath;
        options.sampleRate = app.sampleRate.load();
        options.blockSize = app.periods.plan.served ? app.periods.plan.blockSize : slotFrames;
        options.mode = command.mode;
        options.pipelineBlocks = 1;
        options.deadlineMicros = command.deadlineMicros;
        options.fallback = command.fallback;
        options.name = command.tracks[t].name;
        const bool terminal = app.terminal;
        std::atomic<bool>& cameUp = app.tracks[t]->cameUp;
        const std::string prefix = prefixOf(command, t);
        options.onEvent = [terminal, &cameUp, prefix](const client::LiveEvent& event) {
            if (event.kind == client::LiveEvent::wet)
                cameUp.store(true);
            std::fprintf(stderr, "%s%s%s: %s\n", terminal ? "\r\033[K" : "", prefix.c_str(),
                         client::liveEventName(event.kind), event.text.c_str());
            std::fflush(stderr);
        };
        tracks.push_back(options);
    }
    std::string error;
    app.rack = client::openLiveRack(tracks, error, command.isolation);
    if (!app.rack)
        return failWith(liveUsage, error);

    jack_set_process_callback(app.client, onProcess, &app);
    jack_set_buffer_size_callback(app.client, onBufferSize, &app);
    jack_set_sample_rate_callback(app.client, onSampleRate, &app);
    jack_set_latency_callback(app.client, onLatency, &app);
    jack_on_shutdown(app.client, onShutdown, &app);
    if (jack_activate(app.client) != 0)
        return failWith(liveNoServer, "JACK would not activate the client");
    jack.active = true;
    connectPorts(app, command);
    if (!command.midiPort.empty() && jack_connect(app.client, command.midiPort.c_str(), jack_port_name(app.midiIn)) != 0)
        std::fprintf(stderr, "tarvo_live: cannot connect %s\n", command.midiPort.c_str());

    std::vector<std::int64_t> reportedLatency(app.tracks.size(), -1);
    std::int64_t nextStatus = steadyNanos();
    std::uint32_t saidUnserved = 0;
    while (!interruptRequested() && !app.serverGone.load()) {
        sleepMilliseconds(50);
        resolveTargets(app, command);
        if (const std::uint32_t unserved = app.unservedPeriod.load(); unserved != saidUnserved) {
            saidUnserved = unserved;
            if (unserved != 0)
                std::fprintf(stderr, "tarvo_live: JACK's period of %u frames is more than %u: the outputs are silent\n",
                             unserved, live::largestPeriod);
        }
        bool changed = false;
        for (std::size_t t = 0; t < app.tracks.size(); ++t) {
            const std::int64_t latency = client::liveLatency(*app.rack->chains[t]) + app.carryFrames.load();
            changed = changed || latency != reportedLatency[t];
            reportedLatency[t] = latency;
        }
        if (changed)
            jack_recompute_total_latencies(app.client);
        if (app.terminal && steadyNanos() >= nextStatus) {
            nextStatus += 1'000'000'000;
            showStatus(app);
        }
    }
    if (app.terminal)
        std::fputs("\r\033[K", stderr);
    if (app.serverGone.load())
        std::fputs("tarvo_live: the JACK server went away\n", stderr);
    deactivateBetweenCalls(app);
    jack.active = false;
    std::vector<client::LiveStatus> final;
    for (const std::unique_ptr<client::LiveChain>& chain : app.rack->chains)
        final.push_back(client::readLiveStatus(chain->status));
    app.rack.reset();  // stops the supervisors and the bridges in order
    bool allCameUp = true;
    for (std::size_t t = 0; t < final.size(); ++t) {
        std::fprintf(stderr,
                     "%s%" PRIu64 " blocks, %" PRIu64 " deadline misses, %" PRIu64 " fallback blocks, %" PRIu64
                     " unheard, %u restarts, latency %" PRId64 " samples, %s%s\n",
                     prefixOf(command, t).c_str(), final[t].blocks, final[t].deadlineMisses, final[t].fallbackBlocks,
                     final[t].unheardBlocks, final[t].restarts, final[t].latency + app.carryFrames.load(),
                     client::liveStateName(final[t].state),
                     final[t].movedOut ? " (moved out of its group into a bridge of its own)" : "");
        if (!app.tracks[t]->cameUp.load()) {
            allCameUp = false;
            std::fprintf(stderr, "%sthe chain never came up\n", prefixOf(command, t).c_str());
        }
    }
    return allCameUp ? liveOk : liveNeverCameUp;
}

}  // namespace

int main(int argc, char** argv)
{
    tarvo::catchInterrupts();
    tarvo::live::LiveCommandLine command;
    std::string error;
    if (!tarvo::live::parseLiveCommandLine(argc, argv, command, error)) {
        std::fprintf(stderr, "tarvo_live: %s\n%s\n", error.c_str(), tarvo::live::liveUsageLine);
        return liveUsage;
    }
    if (command.help) {
        std::printf("%s\n", tarvo::live::liveUsageLine);
        return liveOk;
    }
    return run(command);
}
