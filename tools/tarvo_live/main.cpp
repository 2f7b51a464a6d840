// tarvo_live: a JACK client that runs a job's chain live, in a bridge of its
// own, through the supervised live chain: two inputs, two outputs, the
// server's rate and buffer size followed, its latency reported to JACK, a
// crashed or hung bridge replaced while the dry input plays.
#include "live_options.h"

#include "client/live_chain.h"
#include "platform/engine_side.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace tarvo;

enum LiveExit : int {
    liveOk = 0,
    liveUsage = 1,
    liveNoServer = 2,      // no JACK server, or it would not take our client or ports
    liveNeverCameUp = 3,   // the chain never served
};

struct App {
    jack_client_t* client = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    jack_port_t* out[2] = {nullptr, nullptr};
    std::unique_ptr<client::LiveChain> chain;
    std::atomic<bool> serverGone{false};
    std::atomic<bool> cameUp{false};
    std::atomic<std::uint32_t> sampleRate{0};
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
    ~JackClient()
    {
        if (app.client == nullptr)
            return;
        if (active)
            jack_deactivate(app.client);
        jack_client_close(app.client);
        app.client = nullptr;
    }
};

std::uint32_t blockFor(jack_nframes_t bufferSize)
{
    // JACK's buffer sizes are powers of two: 256 divides every larger one.
    return std::min<std::uint32_t>(bufferSize, tarvo::slotFrames);
}

int onProcess(jack_nframes_t frames, void* argument)
{
    App& app = *static_cast<App*>(argument);
    const auto* inLeft = static_cast<const float*>(jack_port_get_buffer(app.in[0], frames));
    const auto* inRight = static_cast<const float*>(jack_port_get_buffer(app.in[1], frames));
    auto* outLeft = static_cast<float*>(jack_port_get_buffer(app.out[0], frames));
    auto* outRight = static_cast<float*>(jack_port_get_buffer(app.out[1], frames));
    client::processLive(*app.chain, inLeft, inRight, outLeft, outRight, frames);
    return 0;
}

int onBufferSize(jack_nframes_t frames, void* argument)
{
    App& app = *static_cast<App*>(argument);
    if (blockFor(frames) != app.chain->blockSize.load())
        client::requestLiveFormat(*app.chain, app.sampleRate.load(), blockFor(frames));
    return 0;
}

int onSampleRate(jack_nframes_t rate, void* argument)
{
    App& app = *static_cast<App*>(argument);
    if (app.sampleRate.exchange(rate) != rate)
        client::requestLiveFormat(*app.chain, rate, app.chain->blockSize.load());
    return 0;
}

// What we add to the latency of whatever flows through us.
void onLatency(jack_latency_callback_mode_t mode, void* argument)
{
    App& app = *static_cast<App*>(argument);
    const auto ours = static_cast<jack_nframes_t>(std::max<std::int64_t>(client::liveLatency(*app.chain), 0));
    for (int channel = 0; channel < 2; ++channel) {
        jack_latency_range_t range;
        if (mode == JackCaptureLatency) {
            jack_port_get_latency_range(app.in[channel], JackCaptureLatency, &range);
            range.min += ours;
            range.max += ours;
            jack_port_set_latency_range(app.out[channel], JackCaptureLatency, &range);
        } else {
            jack_port_get_latency_range(app.out[channel], JackPlaybackLatency, &range);
            range.min += ours;
            range.max += ours;
            jack_port_set_latency_range(app.in[channel], JackPlaybackLatency, &range);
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
    std::string self = currentExecutablePath();
    const std::size_t slash = self.find_last_of("/\\");
    self = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
#ifdef _WIN32
    return self + "tarvo_bridge.exe";
#else
    return self + "tarvo_bridge";
#endif
}

void showStatus(App& app)
{
    const client::LiveStatus status = client::readLiveStatus(app.chain->status);
    std::fprintf(stderr, "\r\033[K%s  blocks %" PRIu64 "  misses %" PRIu64 "  fallback %" PRIu64 "  restarts %u  latency %" PRId64
                         "  DSP %.1f%%",
                 client::liveStateName(status.state), status.blocks, status.deadlineMisses, status.fallbackBlocks,
                 status.restarts, status.latency, static_cast<double>(jack_cpu_load(app.client)));
    std::fflush(stderr);
}

int run(const live::LiveCommandLine& command)
{
    App app;
    app.terminal = standardErrorIsTerminal();
    JackClient jack(app);
    jack_status_t status{};
    app.client = jack_client_open(command.name.c_str(), JackNoStartServer, &status);
    if (app.client == nullptr)
        return failWith(liveNoServer, "no JACK server to join (status 0x" + std::to_string(status) + ")");
    const char* names[2][2] = {{"in_1", "in_2"}, {"out_1", "out_2"}};
    for (int channel = 0; channel < 2; ++channel) {
        app.in[channel] = jack_port_register(app.client, names[0][channel], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        app.out[channel] = jack_port_register(app.client, names[1][channel], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (app.in[channel] == nullptr || app.out[channel] == nullptr)
            return failWith(liveNoServer, "JACK refused our ports");
    }

    client::LiveOptions options;
    options.bridgePath = command.bridgePath.empty() ? siblingBridge() : command.bridgePath;
    options.jobPath = command.jobPath;
    options.sampleRate = jack_get_sample_rate(app.client);
    app.sampleRate.store(options.sampleRate);
    options.blockSize = blockFor(jack_get_buffer_size(app.client));
    options.mode = command.mode;
    options.pipelineBlocks = 1;
    options.deadlineMicros = command.deadlineMicros;
    options.fallback = command.fallback;
    const bool terminal = app.terminal;
    std::atomic<bool>& cameUp = app.cameUp;
    options.onEvent = [terminal, &cameUp](const client::LiveEvent& event) {
        if (event.kind == client::LiveEvent::wet)
            cameUp.store(true);
        std::fprintf(stderr, "%starvo_live: %s: %s\n", terminal ? "\r\033[K" : "", client::liveEventName(event.kind),
                     event.text.c_str());
        std::fflush(stderr);
    };
    std::string error;
    app.chain = client::openLiveChain(options, error);
    if (!app.chain)
        return failWith(liveUsage, error);

    jack_set_process_callback(app.client, onProcess, &app);
    jack_set_buffer_size_callback(app.client, onBufferSize, &app);
    jack_set_sample_rate_callback(app.client, onSampleRate, &app);
    jack_set_latency_callback(app.client, onLatency, &app);
    jack_on_shutdown(app.client, onShutdown, &app);
    if (jack_activate(app.client) != 0)
        return failWith(liveNoServer, "JACK would not activate the client");
    jack.active = true;
    for (int channel = 0; channel < 2; ++channel) {
        if (!command.inPorts.empty()
            && jack_connect(app.client, command.inPorts[static_cast<std::size_t>(channel)].c_str(), jack_port_name(app.in[channel])) != 0)
            std::fprintf(stderr, "tarvo_live: cannot connect %s\n", command.inPorts[static_cast<std::size_t>(channel)].c_str());
        if (!command.outPorts.empty()
            && jack_connect(app.client, jack_port_name(app.out[channel]), command.outPorts[static_cast<std::size_t>(channel)].c_str()) != 0)
            std::fprintf(stderr, "tarvo_live: cannot connect %s\n", command.outPorts[static_cast<std::size_t>(channel)].c_str());
    }

    std::int64_t reportedLatency = -1;
    std::int64_t nextStatus = steadyNanos();
    while (!interruptRequested() && !app.serverGone.load()) {
        sleepMilliseconds(50);
        const std::int64_t latency = client::liveLatency(*app.chain);
        if (latency != reportedLatency) {
            reportedLatency = latency;
            jack_recompute_total_latencies(app.client);
        }
        if (app.terminal && steadyNanos() >= nextStatus) {
            nextStatus += 1'000'000'000;
            showStatus(app);
        }
    }
    if (app.terminal)
        std::fputs("\r\033[K", stderr);
    if (app.serverGone.load())
        std::fputs("tarvo_live: the JACK server went away\n", stderr);
    jack_deactivate(app.client);
    jack.active = false;
    const client::LiveStatus final = client::readLiveStatus(app.chain->status);
    app.chain.reset();  // stops the supervisor and the bridge in order
    std::fprintf(stderr,
                 "tarvo_live: %" PRIu64 " blocks, %" PRIu64 " deadline misses, %" PRIu64 " fallback blocks, %" PRIu64
                 " unheard, %u restarts, latency %" PRId64 " samples, %s\n",
                 final.blocks, final.deadlineMisses, final.fallbackBlocks, final.unheardBlocks, final.restarts,
                 final.latency, client::liveStateName(final.state));
    if (!app.cameUp.load())
        return failWith(liveNeverCameUp, "the chain never came up");
    return liveOk;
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
