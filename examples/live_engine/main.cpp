// A live chain played from a loop paced like an audio callback:
//   live_tone [TARVO_BRIDGE [JOB.json [SAVED.json]]]
// The "audio thread" below calls processLive every 256 frames at 48 kHz,
// as a sound card's callback would, and never waits for anything else. The
// main thread waits until the chain plays wet, finds the compressor's
// Threshold by name, has the audio thread move it to -30 dB, reads the value
// back, and saves the job with the plug-ins' states as they play now.
// The default job is zam_chain.json (Debian's zam-plugins). Exits 0 when
// every step worked.
#include <client/tarvo_client.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvo::client;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t sampleRate = 48000;
constexpr std::uint32_t period = 256;  // frames per callback: two blocks of 128

// What the main thread hands to the audio thread, without a lock.
struct ParameterMove {
    std::atomic<std::uint32_t> index{0};
    std::atomic<float> value{0.0f};
    std::atomic<bool> pending{false};
};

void audioLoop(LiveChain& chain, ParameterMove& move, const std::atomic<bool>& running)
{
    std::vector<float> inLeft(period), inRight(period), outLeft(period), outRight(period);
    std::uint64_t frame = 0;
    Clock::time_point next = Clock::now();
    while (running.load()) {
        for (std::uint32_t i = 0; i < period; ++i, ++frame)
            inLeft[i] = inRight[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * frame / sampleRate));
        if (move.pending.exchange(false))
            setParameter(chain, 0, move.index.load(), move.value.load(), 0);  // lock-free, for this call
        processLive(chain, inLeft.data(), inRight.data(), outLeft.data(), outRight.data(), period);
        next += std::chrono::microseconds(1000000LL * period / sampleRate);
        std::this_thread::sleep_until(next);
    }
}

bool waitFor(LiveChain& chain, LiveState state, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (readLiveStatus(chain).state == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    LiveOptions options;
    options.bridgePath = argc > 1 ? argv[1] : TARVO_BRIDGE_PATH;
    options.jobPath = argc > 2 ? argv[2] : std::string(TARVO_EXAMPLES_DIR) + "/zam_chain.json";
    const std::string savedPath = argc > 3 ? argv[3] : "live_tone_saved.json";
    options.sampleRate = sampleRate;
    options.blockSize = 128;
    options.onEvent = [](const LiveEvent& event) {
        std::printf("event: %s: %s\n", liveEventName(event.kind), event.text.c_str());
    };

    std::string error;
    LiveChainHandle chain = openLiveChain(options, error);
    if (!chain) {
        std::fprintf(stderr, "cannot open the chain: %s\n", error.c_str());
        return 1;
    }
    ParameterMove move;
    std::atomic<bool> running{true};
    std::thread audio(audioLoop, std::ref(*chain), std::ref(move), std::cref(running));
    int result = 1;
    [&] {
        if (!waitFor(*chain, LiveState::wet, 60)) {
            std::fprintf(stderr, "the chain never played wet\n");
            return;
        }
        const std::optional<std::uint32_t> threshold = findLiveParameter(*chain, 0, "Threshold", error);
        const std::optional<float> value =
            threshold ? liveValueForText(*chain, 0, *threshold, "-30", error) : std::nullopt;
        if (!value) {
            std::fprintf(stderr, "no Threshold to move: %s\n", error.c_str());
            return;
        }
        move.index = *threshold;
        move.value = *value;
        move.pending = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::optional<LiveParameterReading> reading = readLiveParameter(*chain, 0, *threshold, error);
        if (!reading || std::fabs(reading->value - *value) > 1e-4f) {
            std::fprintf(stderr, "the Threshold did not move: %s\n", error.c_str());
            return;
        }
        std::printf("slot 0's %s is now %s %s\n", reading->name.c_str(), reading->text.c_str(), reading->label.c_str());
        if (!saveJob(*chain, savedPath, error)) {
            std::fprintf(stderr, "cannot save the job: %s\n", error.c_str());
            return;
        }
        std::ifstream saved(savedPath);
        const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
        if (text.find("preset_b64") == std::string::npos) {
            std::fprintf(stderr, "the saved job holds no plug-in state\n");
            return;
        }
        std::printf("saved %s with the chain's state\n", savedPath.c_str());
        result = 0;
    }();
    running = false;
    audio.join();
    const LiveStatus status = readLiveStatus(*chain);
    std::printf("%s: %llu blocks, %llu deadline misses, %llu fallback blocks, %u restarts, latency %lld\n",
                liveStateName(status.state), static_cast<unsigned long long>(status.blocks),
                static_cast<unsigned long long>(status.deadlineMisses),
                static_cast<unsigned long long>(status.fallbackBlocks), status.restarts,
                static_cast<long long>(status.latency));
    chain.reset();  // stops the bridge; the audio thread no longer calls
    return result;
}
