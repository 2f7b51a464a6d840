// The tests' own JACK clients: a player that plays a signal (and MIDI)
// from the first cycle after it is told to go, and a recorder that records
// from that same cycle on, both counting the frames of the cycles they
// run, so that what comes back is compared with what went in sample by
// sample.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvo::testing_support {

// A JACK client of the test: a player (two outputs) or a recorder (two
// inputs), closed when it goes.
struct TestClient {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    // Player: the signal, from the first cycle after `go`. Recorder: what
    // arrives from that same cycle on.
    std::vector<float> left, right;
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
    std::atomic<std::uint64_t> done{0};  // frames played or recorded
    const TestClient* clock = nullptr;   // the recorder follows the player's start
    bool player = true;
    // Player: controller messages to send at frames of the signal.
    jack_port_t* midi = nullptr;
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 3>>> messages;

    ~TestClient()
    {
        if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
};

// Player and recorder count the frames of the cycles they run, not JACK's
// frame time: a cycle the server skips (an xrun of the dummy driver on a busy
// machine) is skipped by both, and by tarvo_live between them, alike.
inline int onTestProcess(jack_nframes_t frames, void* argument)
{
    TestClient& test = *static_cast<TestClient*>(argument);
    auto* left = static_cast<float*>(jack_port_get_buffer(test.ports[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(test.ports[1], frames));
    if (test.player) {
        if (test.go.load())
            test.started.store(true);
        const std::uint64_t at = test.done.load();
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const bool playing = test.started.load() && at + i < test.left.size();
            left[i] = playing ? test.left[at + i] : 0.0f;
            right[i] = playing ? test.right[at + i] : 0.0f;
        }
        if (test.midi != nullptr) {
            void* buffer = jack_port_get_buffer(test.midi, frames);
            jack_midi_clear_buffer(buffer);
            for (const auto& [frame, bytes] : test.messages)
                if (test.started.load() && frame >= at && frame < at + frames)
                    jack_midi_event_write(buffer, static_cast<jack_nframes_t>(frame - at), bytes.data(), bytes.size());
        }
        if (test.started.load())
            test.done.store(at + frames);
        return 0;
    }
    // The recorder runs after the player in the same cycle: it starts with it.
    if (!test.clock->started.load())
        return 0;
    const std::uint64_t at = test.done.load();
    for (jack_nframes_t i = 0; i < frames && at + i < test.left.size(); ++i) {
        test.left[at + i] = left[i];
        test.right[at + i] = right[i];
    }
    test.done.store(std::min<std::uint64_t>(at + frames, test.left.size()));
    return 0;
}

inline bool openTestClient(TestClient& test, const char* name, bool player)
{
    test.player = player;
    jack_status_t status{};
    test.client = jack_client_open(name, JackNoStartServer, &status);
    if (test.client == nullptr)
        return false;
    const char* names[2] = {player ? "out_1" : "in_1", player ? "out_2" : "in_2"};
    for (int channel = 0; channel < 2; ++channel)
        test.ports[channel] = jack_port_register(test.client, names[channel], JACK_DEFAULT_AUDIO_TYPE,
                                                 player ? JackPortIsOutput : JackPortIsInput, 0);
    if (player && !test.messages.empty())
        test.midi = jack_port_register(test.client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(test.client, onTestProcess, &test);
    return jack_activate(test.client) == 0;
}

}  // namespace tarvo::testing_support
