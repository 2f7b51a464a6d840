// Instruments and MIDI (`--midi`): a song rendered through an LV2 synth
// (Debian's mda JX10, DX10 and EPiano) by the bridge beside the same synth in this process,
// and how many events a second the control block carries.
#include "bench.h"

#include "client/detail/session.h"
#include "client/offline_render.h"
#include "client/control_block.h"
#include "engine/tarvo_engine.h"
#include "job/job_settings.h"
#include "platform/platform.h"
#include "protocol/midi_record.h"

#include <algorithm>

namespace tarvo::bench {

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t block = 256;

// A song of `seconds`: a four-note chord every quarter of a second, each
// note held for a fifth of a second.
std::vector<client::MidiAtFrame> song(double seconds)
{
    std::vector<client::MidiAtFrame> events;
    const std::uint8_t chords[4][4] = {{48, 55, 60, 64}, {45, 52, 57, 60}, {41, 48, 53, 57}, {43, 50, 55, 59}};
    for (std::uint64_t beat = 0; beat * rate / 4 + rate / 5 < seconds * rate; ++beat) {
        const std::uint64_t on = beat * rate / 4;
        for (std::uint8_t note : chords[(beat / 4) % 4]) {
            events.push_back(client::MidiAtFrame{on, {0x90, note, 100}, 3});
            events.push_back(client::MidiAtFrame{on + rate / 5, {0x80, note, 0}, 3});
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const client::MidiAtFrame& a, const client::MidiAtFrame& b) { return a.frame < b.frame; });
    return events;
}

// × real time of the song through the synth in this process, fed as the
// bridge feeds it: four blocks a call, each call's events at their frames.
double inProcessSpeed(const std::string& jobPath, const std::vector<client::MidiAtFrame>& events, std::uint64_t frames)
{
    TarvoEngine engine = createEngine();
    setChain(engine, extractChainText(readJobText(jobPath)));
    prepare(engine, rate, block);
    std::vector<float> left(4 * block), right(4 * block);
    std::size_t next = 0;
    const std::int64_t start = steadyNanos();
    for (std::uint64_t at = 0; at < frames; at += 4 * block) {
        for (; next < events.size() && events[next].frame < at + 4 * block; ++next) {
            const client::MidiAtFrame& e = events[next];
            queueMidiEvent(engine, MidiEventAt{{e.bytes[0], e.bytes[1], e.bytes[2]}, e.size,
                                               static_cast<std::uint32_t>(e.frame - at)});
        }
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        process(engine, left.data(), right.data(), 4 * block);
    }
    const double seconds = static_cast<double>(steadyNanos() - start) / 1e9;
    destroyEngine(engine);
    return static_cast<double>(frames) / rate / seconds;
}

// A session at 48 kHz and 256 frames whose control block carries the events.
bool openWithControl(client::Session& session, const Settings& settings, const std::string& jobPath)
{
    client::SessionOptions options;
    options.bridgePath = settings.bridgePath;
    options.jobPath = jobPath;
    options.block.sampleRate = rate;
    options.block.blockSize = block;
    options.control = true;
    return bool(client::openSession(session, options));
}

// × real time of the same song through the bridge, streamed as an engine
// streams it: each block's events into the control block just before it.
double bridgeSpeed(const Settings& settings, const std::string& jobPath, const std::vector<client::MidiAtFrame>& events,
                   std::uint64_t frames)
{
    client::Session session;
    if (!openWithControl(session, settings, jobPath))
        return 0.0;
    std::size_t next = 0;
    const std::int64_t start = steadyNanos();
    stream(session, frames / block, [&](std::uint64_t sent) {
        for (; next < events.size() && events[next].frame < (sent + 1) * block; ++next) {
            const client::MidiAtFrame& e = events[next];
            ParameterRecord event;
            event.slot = midiEventSlot;
            event.index = packMidi(MidiBytes{{e.bytes[0], e.bytes[1], e.bytes[2]}, e.size});
            event.block = static_cast<std::uint32_t>(sent);
            event.frame = static_cast<std::uint32_t>(e.frame - sent * block);
            client::sendChange(session.control, event);
        }
    });
    const double seconds = static_cast<double>(steadyNanos() - start) / 1e9;
    const bool allTaken = client::refusedChanges(session.control) == 0 && client::ignoredChanges(session.control) == 0;
    client::closeSession(session);
    if (!allTaken)
        std::fprintf(stderr, "tarvo_bench: events of the song were refused or ignored\n");
    return static_cast<double>(frames / block * block) / rate / seconds;
}

}  // namespace

void measureMidi(const Settings& settings, std::vector<Row>& rows, const Record& record)
{
    const std::string jx10 = writeJob(settings, "bench_jx10.json",
                                      R"({"fx_chain": [{"type": "lv2", "path": "http://drobilla.net/plugins/mda/JX10"}]})");
    const double seconds = settings.throughputSeconds;
    const std::vector<client::MidiAtFrame> events = song(seconds);
    const auto frames = static_cast<std::uint64_t>(seconds * rate);
    record("song_events", static_cast<double>(events.size()));
    // JX10 is light (a block in about 10 µs here), DX10 and EPiano heavier:
    // the bridge's cost per block weighs against each in turn.
    struct Synth {
        const char* name;
        const char* key;
    };
    for (const Synth synth : {Synth{"JX10", "jx10"}, Synth{"DX10", "dx10"}, Synth{"EPiano", "epiano"}}) {
        const std::string text =
            std::string(R"({"fx_chain": [{"type": "lv2", "path": "http://drobilla.net/plugins/mda/)") + synth.name + "\"}]}";
        const std::string job = writeJob(settings, "bench_synth.json", text.c_str());
        std::fprintf(stderr, "tarvo_bench: a %.0f s song through mda %s, in this process and through the bridge...\n",
                     seconds, synth.name);
        // The best of three each: a noisy machine only ever slows a run down.
        double inProcess = 0.0, bridged = 0.0;
        for (int run = 0; run < 3; ++run) {
            inProcess = std::max(inProcess, inProcessSpeed(job, events, frames));
            bridged = std::max(bridged, bridgeSpeed(settings, job, events, frames));
        }
        record((std::string(synth.key) + "_in_process_speed").c_str(), inProcess);
        record((std::string(synth.key) + "_bridge_speed").c_str(), bridged);
        rows.push_back({std::string("a song through mda ") + synth.name + " (LV2), x real time", number(bridged, "%.1f"),
                        number(inProcess, "%.1f") + " (in this process)", number(bridged / inProcess), ">= 0.95"});
        std::remove(job.c_str());
    }

    // Events a second: one event at every frame of every block (a note on,
    // then its note off), as fast as the synth takes them.
    client::Session session;
    if (!openWithControl(session, settings, jx10))
        return;
    const std::uint64_t blocks = frames / block;
    std::uint64_t refused = 0;
    const std::int64_t start = steadyNanos();
    stream(session, blocks, [&](std::uint64_t sent) {
        for (std::uint32_t frame = 0; frame < block; ++frame) {
            ParameterRecord event;
            event.slot = midiEventSlot;
            const std::uint8_t note = static_cast<std::uint8_t>(36 + (frame / 2) % 48);
            event.index = packMidi(MidiBytes{{static_cast<std::uint8_t>(frame % 2 == 0 ? 0x90 : 0x80), note, 100}, 3});
            event.block = static_cast<std::uint32_t>(sent);
            event.frame = frame;
            if (!client::sendChange(session.control, event))
                ++refused;
        }
    });
    const double took = static_cast<double>(steadyNanos() - start) / 1e9;
    const double carried = static_cast<double>(blocks * block - refused) / took;
    record("midi_events_per_second", carried);
    record("midi_events_refused", static_cast<double>(refused));
    record("midi_events_late", client::lateChanges(session.control));
    record("midi_events_ignored", client::ignoredChanges(session.control));
    rows.push_back({"MIDI events a second carried (one a frame, JX10)", number(carried),
                    number(static_cast<double>(refused)) + " refused, " + number(client::lateChanges(session.control)) +
                        " late",
                    "", "none lost"});
    client::closeSession(session);
    std::remove(jx10.c_str());
}

}  // namespace tarvo::bench
