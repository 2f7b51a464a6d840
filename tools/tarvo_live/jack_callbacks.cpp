/*
 * Connects JACK's callbacks to the rack of live chains. Each period, onProcess points one
 * RackTrack per track at that period's port buffers, passes on the MIDI, then has servePeriod run
 * the rack. The buffer size, sample rate and latency callbacks keep the block plan, the rack's
 * format and the ports' latencies in step, sharing state with onProcess and the main thread
 * through App. Closing is a handshake on two of its atomics, `closing` and `inRack`, which comes
 * before the client is deactivated and closed.
 */
#include "jack_app.h"

#include "platform/engine_side.h"

#include <jack/midiport.h>

#include <algorithm>

namespace tarvo::live {

namespace {

// The period's MIDI: controller messages onto the parameters mapped to
// them, every other channel message to each track's chain (its instruments
// and MIDI-driven effects); each at its event's frame (at the next block's
// start where the period is re-blocked, the frames of a call then not being
// the period's).
void takeMidi(App& app, jack_nframes_t frames)
{
    void* buffer = jack_port_get_buffer(app.midiIn, frames);
    const std::uint32_t events = jack_midi_get_event_count(buffer);
    const bool wholeBlocks = app.periods.plan.carryFrames == 0;
    for (std::uint32_t e = 0; e < events; ++e) {
        jack_midi_event_t event;
        // Only messages of two or three bytes pass, so the reads of buffer[0] and buffer[1] below
        // stay inside the event; buffer[2] is read only once the size is known to be 3.
        if (jack_midi_event_get(&event, buffer, e) != 0 || event.size < 2 || event.size > 3)
            continue;
        const std::uint32_t frame = wholeBlocks ? event.time : 0;
        bool mapped = false;
        // The loop does not stop at the first match: one controller can move several parameters,
        // in several tracks.
        for (const std::unique_ptr<MidiTarget>& target : app.targets) {
            if (event.size < 3 || !mappingTakes(target->mapping, event.buffer[0], event.buffer[1]))
                continue;
            // Set before the index is looked at, so a controller whose parameter has no index yet
            // is still kept from the chains as plain MIDI.
            mapped = true;
            const std::uint32_t index = target->index.load(std::memory_order_acquire);
            if (index != MidiTarget::noIndex)
                client::setParameter(*app.rack->chains[target->track], target->mapping.slot, index,
                                     controllerValue(event.buffer[2]), frame);
        }
        if (!mapped)
            for (const client::LiveChainHandle& chain : app.rack->chains)
                client::sendMidi(*chain, event.buffer, static_cast<std::uint32_t>(event.size), frame);
    }
}

}  // namespace

JackClient::~JackClient()
{
    if (app.client == nullptr)
        return;
    if (active)
        deactivateBetweenCalls(app);
    jack_client_close(app.client);
    app.client = nullptr;
}

void followPeriod(App& app, jack_nframes_t frames)
{
    // The plan is made first, as both atomics are taken from it; an unservedPeriod of 0 means that
    // the period is served.
    startPeriod(app.periods, frames);
    app.carryFrames.store(app.periods.plan.carryFrames);
    app.unservedPeriod.store(app.periods.plan.served ? 0 : frames);
}

int onProcess(jack_nframes_t frames, void* argument)
{
    App& app = *static_cast<App*>(argument);
    // Raised before `closing` is read, while deactivateBetweenCalls writes `closing` before it
    // reads `inRack`. In the single order of seq_cst, at least one side sees the other's store:
    // either this cycle leaves the rack alone or the closer waits for it. With a weaker order both
    // could miss.
    app.inRack.store(true, std::memory_order_seq_cst);
    if (app.closing.load(std::memory_order_seq_cst)) {
        app.inRack.store(false, std::memory_order_seq_cst);
        // JACK does not clear output buffers, so a cycle that skips the rack must write silence
        // itself or stale samples could be heard.
        for (const std::unique_ptr<TrackPorts>& ports : app.tracks)
            for (jack_port_t* out : ports->out)
                std::fill_n(static_cast<float*>(jack_port_get_buffer(out, frames)), frames, 0.0f);
        return 0;
    }
    for (std::size_t t = 0; t < app.tracks.size(); ++t) {
        const TrackPorts& ports = *app.tracks[t];
        client::RackTrack& track = app.buffers[t];
        // The buffers are fetched anew in each cycle, because JACK's port pointers hold only for
        // the current one.
        track.inLeft = static_cast<const float*>(jack_port_get_buffer(ports.in[0], frames));
        track.inRight = static_cast<const float*>(jack_port_get_buffer(ports.in[1], frames));
        track.outLeft = static_cast<float*>(jack_port_get_buffer(ports.out[0], frames));
        track.outRight = static_cast<float*>(jack_port_get_buffer(ports.out[1], frames));
    }
    if (app.midiIn != nullptr)
        takeMidi(app, frames);
    servePeriod(app.periods, *app.rack, app.buffers.data(), frames);
    app.inRack.store(false, std::memory_order_seq_cst);
    return 0;
}

void deactivateBetweenCalls(App& app)
{
    app.closing.store(true, std::memory_order_seq_cst);
    // Half a second in nanoseconds; after that the client is deactivated even if `inRack` is still
    // set.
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
    // The first chain's block size stands for the whole rack, so the rack needs at least one
    // chain. A new period that leaves the planned block as it was asks for no new format.
    if (block != 0 && block != app.rack->chains.front()->blockSize.load())
        client::requestRackFormat(*app.rack, app.sampleRate.load(), block);
    return 0;
}

int onSampleRate(jack_nframes_t rate, void* argument)
{
    App& app = *static_cast<App*>(argument);
    // The exchange stores the rate and returns the former one, so being told the same rate twice
    // requests nothing.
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
        // A negative chain latency counts as 0: with 64 carried frames, a chain at -1 reports 64
        // and one at 256 reports 320.
        const auto ours = static_cast<jack_nframes_t>(std::max<std::int64_t>(client::liveLatency(*app.rack->chains[t]), 0)
                                                      + app.carryFrames.load());
        for (int channel = 0; channel < 2; ++channel) {
            jack_latency_range_t range;
            // Capture latency adds up downstream, from input to output; playback latency adds up
            // upstream, from output to input.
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

}  // namespace tarvo::live
