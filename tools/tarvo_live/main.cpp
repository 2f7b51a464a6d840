// tarvo_live: a JACK client that runs jobs' chains live, each in a bridge of
// its own, through the supervised live chain (several in one callback, a
// rack): two inputs and two outputs per job, the server's rate and buffer
// size followed, each track's latency reported to JACK, a crashed or hung
// bridge replaced while that track's dry input plays.
#include "jack_app.h"
#include "live_options.h"
#include "program_beside.h"

#include "client/detail/live_rack.h"
#include "platform/engine_side.h"

#include <jack/jack.h>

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
using live::App;
using live::JackClient;
using live::TrackPorts;
using live::deactivateBetweenCalls;
using live::followPeriod;
using live::onBufferSize;
using live::onLatency;
using live::onProcess;
using live::onSampleRate;
using live::onShutdown;

// The process's exit codes. liveUsage also covers a rack that would not open, and liveNoServer a
// failed activation. A server that goes away later, or Ctrl-C, has no code of its own: after the
// loop the result depends only on whether every chain served at least once.
enum LiveExit : int {
    liveOk = 0,
    liveUsage = 1,
    liveNoServer = 2,      // no JACK server, or it would not take our client or ports
    liveNeverCameUp = 3,   // the chain never served
};

// How long a JACK server that does not take our client yet is waited for.
constexpr std::int64_t serverWaitNanos = 10'000'000'000;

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

// Redraws the one-line status from the statuses of all chains. It needs at least one chain in the
// rack, since it takes front(). For a rack the state's name gives way to "rack", and the latency
// shown is the first chain's, not a maximum.
void showStatus(App& app)
{
    std::uint64_t blocks = 0, misses = 0, fallback = 0;
    unsigned restarts = 0, moved = 0;
    for (const client::LiveChainHandle& chain : app.rack->chains) {
        const client::LiveStatus status = client::readLiveStatus(chain->status);
        moved += status.movedOut ? 1 : 0;
        // The chains run side by side, so their blocks are not added up, while misses, fallbacks
        // and restarts are: two tracks at 1000 and 998 blocks with 2 and 3 misses show 1000 blocks
        // and 5 misses.
        blocks = std::max(blocks, status.blocks);
        misses += status.deadlineMisses;
        fallback += status.fallbackBlocks;
        restarts += status.restarts;
    }
    const client::LiveStatus first = client::readLiveStatus(app.rack->chains.front()->status);
    // Back to the line's start and erase it, with no newline at the end, so the next status
    // overwrites this one. Other messages begin with the same sequence on a terminal, or they
    // would be appended to the status.
    std::fprintf(stderr, "\r\033[K%s  blocks %" PRIu64 "  misses %" PRIu64 "  fallback %" PRIu64 "  restarts %u  latency %" PRId64
                         "  DSP %.1f%%%s",
                 app.tracks.size() == 1 ? client::liveStateName(first.state) : "rack", blocks, misses, fallback, restarts,
                 first.latency, static_cast<double>(jack_cpu_load(app.client)),
                 moved == 0 ? "" : ("  moved out " + std::to_string(moved)).c_str());
    std::fflush(stderr);
}

// Registers the ports and fills App's tracks, buffers and targets in the order of the command's
// jobs, so one index t means the same track in all of them and in the rack. It must run before the
// client is activated, because the vectors grow here. On false the ports registered so far stay
// with the client until it is closed.
bool registerPorts(App& app, const live::LiveCommandLine& command)
{
    for (const live::LiveTrack& track : command.tracks) {
        auto ports = std::make_unique<TrackPorts>();
        // One job gives plain "in_1"; in a rack a track named drums gives "drums_in_1", as port
        // names must be unique within a client.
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
    // Sized here once, so that the process callback has nothing to allocate.
    app.buffers.resize(app.tracks.size());
    // --map without --midi still gets the port, left for the user to connect; --midi without --map
    // gets it too.
    if (!command.midiPort.empty() || !command.maps.empty()) {
        app.midiIn = jack_port_register(app.client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (app.midiIn == nullptr)
            return false;
    }
    // One target for each mapping in each track: 2 mappings and 3 jobs make 6, each resolved on
    // its own, since the parameter's index may differ from chain to chain.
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
        // Passed over: a target already resolved, one whose failure was said, and one whose chain
        // has not served yet. The last is tried again at the next round of the main loop, so a
        // slow chain only delays its mapping.
        if (target->index.load() != live::MidiTarget::noIndex || target->said || !app.tracks[target->track]->cameUp.load())
            continue;
        const live::MidiMapping& mapping = target->mapping;
        std::string error;
        const std::optional<std::uint32_t> index =
            client::findLiveParameter(*app.rack->chains[target->track], mapping.slot, mapping.name, error);
        // For example: cc 7 on channel 2 to slot 0 "Gain". Channel 0 in a mapping leaves the
        // channel out of the text.
        const std::string what = "cc " + std::to_string(mapping.controller)
            + (mapping.channel != 0 ? " on channel " + std::to_string(mapping.channel) : std::string())
            + " to slot " + std::to_string(mapping.slot) + " \"" + mapping.name + "\"";
        if (index) {
            // From this store on the target counts as resolved and its bridge is not asked again.
            target->index.store(*index, std::memory_order_release);
            std::fprintf(stderr, "%s%smapped %s (parameter %u)\n", app.terminal ? "\r\033[K" : "",
                         prefixOf(command, target->track).c_str(), what.c_str(), *index);
        } else {
            // A failure is final: without this mark the same message would come at every round,
            // about twenty times a second.
            target->said = true;
            std::fprintf(stderr, "%s%scannot map %s: %s\n", app.terminal ? "\r\033[K" : "",
                         prefixOf(command, target->track).c_str(), what.c_str(), error.c_str());
        }
        std::fflush(stderr);
    }
}

// Called after jack_activate, since JACK connects only the ports of an active client. The source
// comes first in jack_connect, so our port is second for inputs and first for outputs. A failed
// connection is reported and the run goes on. The port lists hold no names or two, so the test for
// empty is enough before indexing by channel.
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

// One whole session: join the server, register ports, open the rack, activate, watch until Ctrl-C
// or the server's end, then take it all down in reverse. The rack has to exist before the
// callbacks start and outlive the last of them.
int run(const live::LiveCommandLine& command)
{
    App app;
    app.terminal = standardErrorIsTerminal();
    // Declared after app and so destroyed before it: on an early return the client is closed while
    // the App its callbacks point to still exists.
    JackClient jack(app);
    jack_status_t status{};
    // A server that is starting (started along with us) may not take
    // clients yet: it is given a few seconds.
    const std::int64_t joinBy = steadyNanos() + serverWaitNanos;
    for (;;) {
        // Tried at least once, then every 100 ms until the ten seconds are over or Ctrl-C comes.
        // `status` keeps the last attempt's bits for the message.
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
    // The plan may be made here because no callback is installed yet, and it has to come before
    // the loop below, which reads the chains' block size from it.
    followPeriod(app, jack_get_buffer_size(app.client));
    for (std::size_t t = 0; t < command.tracks.size(); ++t) {
        client::LiveOptions options;
        options.bridgePath = command.bridgePath.empty() ? siblingBridge() : command.bridgePath;
        options.jobPath = command.tracks[t].jobPath;
        options.sampleRate = app.sampleRate.load();
        // A period the plan does not serve gives no block size to use, so the chains open with
        // slotFrames instead of the start being refused.
        options.blockSize = app.periods.plan.served ? app.periods.plan.blockSize : slotFrames;
        options.mode = command.mode;
        options.pipelineBlocks = 1;
        options.deadlineMicros = command.deadlineMicros;
        options.fallback = command.fallback;
        options.name = command.tracks[t].name;
        const bool terminal = app.terminal;
        std::atomic<bool>& cameUp = app.tracks[t]->cameUp;
        const std::string prefix = prefixOf(command, t);
        // The handler outlives this loop pass, so prefix and terminal are copied. cameUp is a
        // reference into the TrackPorts on the heap, which stays put; App declares tracks before
        // rack, so the rack goes first even on an early return. The flag is never cleared: it
        // means "served at least once", not "serving now".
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

    // JACK takes callbacks only while the client is inactive, so all five are set before
    // jack_activate.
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

    // -1 stands for nothing reported yet, so that even a first latency of 0 counts as a change.
    std::vector<std::int64_t> reportedLatency(app.tracks.size(), -1);
    std::int64_t nextStatus = steadyNanos();
    std::uint32_t saidUnserved = 0;
    while (!interruptRequested() && !app.serverGone.load()) {
        sleepMilliseconds(50);
        resolveTargets(app, command);
        // Said once per change, not at each round. A return to 0 is remembered without a message,
        // so the same period is reported again if it comes back.
        if (const std::uint32_t unserved = app.unservedPeriod.load(); unserved != saidUnserved) {
            saidUnserved = unserved;
            if (unserved != 0)
                std::fprintf(stderr, "tarvo_live: JACK's period of %u frames is more than %u: the outputs are silent\n",
                             unserved, live::largestPeriod);
        }
        bool changed = false;
        for (std::size_t t = 0; t < app.tracks.size(); ++t) {
            // What JACK is told is the chain's own latency plus the re-blocking's: 256 and 64
            // frames make 320. A change in either one in any track leads to a single recomputation
            // after the loop, which makes JACK call onLatency.
            const std::int64_t latency = client::liveLatency(*app.rack->chains[t]) + app.carryFrames.load();
            changed = changed || latency != reportedLatency[t];
            reportedLatency[t] = latency;
        }
        if (changed)
            jack_recompute_total_latencies(app.client);
        if (app.terminal && steadyNanos() >= nextStatus) {
            // Counted from the planned time, not from now, so the 50 ms rounds do not add up to a
            // drift; after a long stall the missed updates follow one per round.
            nextStatus += 1'000'000'000;
            showStatus(app);
        }
    }
    if (app.terminal)
        std::fputs("\r\033[K", stderr);
    if (app.serverGone.load())
        std::fputs("tarvo_live: the JACK server went away\n", stderr);
    // Before the rack is reset, since onProcess would otherwise still be using the chains as they
    // go.
    deactivateBetweenCalls(app);
    jack.active = false;
    // Copied now because the statuses belong to the chains, which the reset takes away.
    std::vector<client::LiveStatus> final;
    for (const client::LiveChainHandle& chain : app.rack->chains)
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
        // One chain that never served is enough for exit code 3, even if the others played and
        // even if Ctrl-C ended the wait for it.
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
    // First of all, so that a Ctrl-C during the wait for the server is already seen as a request
    // and ends run in order.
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
