/*
 * Plays a looped audio file or JACK's input through the engine to JACK's outputs. openListening
 * connects to the server, learns its rate and period, registers the ports and loads the file; the
 * caller can then prepare an engine for these figures and hand it to startListening, which
 * activates the client and connects the ports. From then on JACK calls processPeriod on its own
 * thread, working on the shared ListeningState until closeListening ends it.
 */
#include "listening.h"

#include <jack/jack.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>

namespace tarvo::edit {

// Lives on the heap behind Listening, so its address, which JACK hands to the callback, stays the
// same when the Listening is moved. Once the client is active, the callback uses the buffers, the
// file position and the engine without a lock, so other threads must leave these alone.
struct ListeningState {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {};
    jack_port_t* out[2] = {};
    bool fromJack = false;
    std::vector<float> file[2];  // the file at JACK's rate, both channels
    std::size_t filePosition = 0;
    std::vector<float> work[2];  // one period, processed in place
    // Borrowed: it must stay alive until the client is closed.
    TarvoEngine* engine = nullptr;
    std::vector<std::string> inPorts;
    std::vector<std::string> outPorts;
    std::vector<std::string> connectedOutputs;
};

// These are defined here because ListeningState is a complete type only in this file, which
// deleting it requires.
Listening::Listening() = default;
Listening::Listening(Listening&&) noexcept = default;
Listening& Listening::operator=(Listening&&) noexcept = default;
Listening::~Listening()
{
    closeListening(*this);
}

namespace {

// The file's two channels (a mono file on both) at `rate`.
bool readFileAt(const std::string& path, double rate, std::vector<float> (&channels)[2], std::string& why)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File(juce::String::fromUTF8(path.c_str()))));
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0) {
        why = "cannot read the audio file " + path;
        return false;
    }
    // The cap of 268435456 frames, about 93 minutes at 48 kHz, keeps the count within an int; a
    // longer file is cut there.
    const int frames = static_cast<int>(juce::jmin<juce::int64>(reader->lengthInSamples, 1 << 28));
    juce::AudioBuffer<float> read(2, frames);
    reader->read(&read, 0, frames, 0, true, true);
    if (reader->numChannels == 1)
        read.copyFrom(1, 0, read, 0, 0, frames);
    // Input frames per output frame: 44100 to 48000 gives 0.91875, so 441000 frames become about
    // 480000. At least one frame comes out, because processPeriod takes the position modulo this
    // length.
    const double ratio = reader->sampleRate / rate;
    const int outFrames = juce::jmax(1, static_cast<int>(frames / ratio));
    for (int channel = 0; channel < 2; ++channel) {
        channels[channel].assign(static_cast<std::size_t>(outFrames), 0.0f);
        // One for each channel, since the interpolator carries the last samples it saw from call
        // to call.
        juce::LagrangeInterpolator resampler;
        resampler.process(ratio, read.getReadPointer(channel), channels[channel].data(), outFrames, frames, 0);
    }
    return true;
}

// Runs on JACK's real-time thread, where waiting or allocating can cause dropouts; that is why the
// work buffers and the whole file are in memory beforehand. A return value of 0 keeps the client
// running.
int processPeriod(jack_nframes_t frames, void* context)
{
    auto& state = *static_cast<ListeningState*>(context);
    float* out[2] = {static_cast<float*>(jack_port_get_buffer(state.out[0], frames)),
                     static_cast<float*>(jack_port_get_buffer(state.out[1], frames))};
    // A period of another size than the engine was prepared for: silence
    // (JACK says so before such a period; the editor stays usable).
    if (frames != state.work[0].size()) {
        for (float* channel : out)
            std::fill(channel, channel + frames, 0.0f);
        return 0;
    }
    float* work[2] = {state.work[0].data(), state.work[1].data()};
    if (state.fromJack) {
        for (int c = 0; c < 2; ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(state.in[c], frames));
            std::copy(in, in + frames, work[c]);
        }
    } else {
        const std::size_t length = state.file[0].size();
        for (jack_nframes_t i = 0; i < frames; ++i) {
            work[0][i] = state.file[0][state.filePosition];
            work[1][i] = state.file[1][state.filePosition];
            // After the last frame the position returns to 0, so the file repeats without a gap,
            // also in the middle of a period.
            state.filePosition = (state.filePosition + 1) % length;
        }
    }
    // The engine overwrites the work buffers with its result, which is then copied to the ports.
    process(*state.engine, work[0], work[1], frames);
    for (int c = 0; c < 2; ++c)
        std::copy(work[c], work[c] + frames, out[c]);
    return 0;
}

}  // namespace

bool openListening(Listening& listening, const ListenOptions& options, std::string& why)
{
    auto state = std::make_unique<ListeningState>();
    state->fromJack = options.source == "jack";
    state->inPorts = options.inPorts;
    state->outPorts = options.outPorts;
    jack_status_t status{};
    // JackNoStartServer makes this fail when no server runs, instead of starting one.
    state->client = jack_client_open(options.clientName.c_str(), JackNoStartServer, &status);
    if (state->client == nullptr) {
        why = (status & JackServerFailed) != 0 ? "no JACK server is running" : "JACK refused the client";
        return false;
    }
    listening.sampleRate = jack_get_sample_rate(state->client);
    listening.blockSize = static_cast<std::int32_t>(jack_get_buffer_size(state->client));
    const char* names[2][2] = {{"in_l", "in_r"}, {"out_l", "out_r"}};
    for (int c = 0; c < 2; ++c) {
        if (state->fromJack)
            state->in[c] = jack_port_register(state->client, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        state->out[c] = jack_port_register(state->client, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        state->work[c].assign(static_cast<std::size_t>(listening.blockSize), 0.0f);
    }
    // Handed over before the checks below, so that closeListening can close the client when one of
    // them fails.
    listening.state = std::move(state);
    ListeningState& opened = *listening.state;
    if (opened.out[0] == nullptr || opened.out[1] == nullptr || (opened.fromJack && (opened.in[0] == nullptr || opened.in[1] == nullptr))) {
        why = "JACK refused the client's ports";
        closeListening(listening);
        return false;
    }
    // Read only now because the file is resampled to the rate JACK reported.
    if (!opened.fromJack && !readFileAt(options.source, listening.sampleRate, opened.file, why)) {
        closeListening(listening);
        return false;
    }
    return true;
}

// Needs a Listening that openListening has filled. Only a client that does not start gives false;
// a connection that fails becomes a note, and the user can still make it by hand.
bool startListening(Listening& listening, TarvoEngine& engine, std::vector<std::string>& notes, std::string& why)
{
    ListeningState& state = *listening.state;
    // Must come before the activation: the callback may run at once and uses this pointer
    // unchecked.
    state.engine = &engine;
    if (jack_set_process_callback(state.client, processPeriod, &state) != 0 || jack_activate(state.client) != 0) {
        why = "JACK did not start the client";
        return false;
    }
    // Without --out, the first two playback ports of the machine's sound
    // card (one: both channels to it).
    std::vector<std::string> outTo = state.outPorts;
    if (outTo.empty()) {
        // A playback port is an input from JACK's point of view, hence JackPortIsInput. The result
        // is null when nothing matches, and otherwise a null-terminated list that has to be freed
        // with jack_free.
        if (const char** physical = jack_get_ports(state.client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                   JackPortIsPhysical | JackPortIsInput)) {
            for (int i = 0; physical[i] != nullptr && i < 2; ++i)
                outTo.emplace_back(physical[i]);
            jack_free(physical);
        }
        if (outTo.size() == 1)
            outTo.push_back(outTo[0]);
    }
    if (outTo.empty())
        notes.push_back("JACK has no playback ports: connect " + std::string(jack_port_name(state.out[0])) + " and "
                        + jack_port_name(state.out[1]) + " to hear the chain");
    // Connections come after the activation, because JACK connects only the ports of an active
    // client.
    for (std::size_t c = 0; c < outTo.size() && c < 2; ++c) {
        if (jack_connect(state.client, jack_port_name(state.out[c]), outTo[c].c_str()) != 0)
            notes.push_back("cannot connect " + std::string(jack_port_name(state.out[c])) + " to " + outTo[c]);
        else
            state.connectedOutputs.push_back(outTo[c]);
    }
    for (std::size_t c = 0; state.fromJack && c < state.inPorts.size() && c < 2; ++c)
        if (jack_connect(state.client, state.inPorts[c].c_str(), jack_port_name(state.in[c])) != 0)
            notes.push_back("cannot connect " + state.inPorts[c] + " to " + jack_port_name(state.in[c]));
    if (state.fromJack && state.inPorts.empty())
        notes.push_back("no --in ports: connect an input to " + std::string(jack_port_name(state.in[0])) + " and "
                        + jack_port_name(state.in[1]));
    return true;
}

// Names only the connections that succeeded, such as "system:playback_1, system:playback_2"; a
// single playback port that gets both channels appears twice.
std::string listeningOutputs(const Listening& listening)
{
    std::string text;
    for (const std::string& port : listening.state->connectedOutputs)
        text += (text.empty() ? "" : ", ") + port;
    return text.empty() ? "no ports" : text;
}

// May be called again, or on a Listening that was never opened or was moved from: a null state or
// client ends it at once. The engine can be released after this returns, not before.
void closeListening(Listening& listening)
{
    if (listening.state == nullptr || listening.state->client == nullptr)
        return;
    jack_client_close(listening.state->client);  // the callback has run its last
    // Marks the client as closed, so that the destructor does not close it a second time.
    listening.state->client = nullptr;
}

}  // namespace tarvo::edit
