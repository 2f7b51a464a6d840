// The effect engine: a JUCE processing graph that runs stereo audio through
// the job's chain of VST3 plug-ins, in slot order. Every call comes from one
// thread, which is also JUCE's message thread. No JUCE types leak out here.
#pragma once

#include "job/host_settings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tarvo {

struct EngineState;

// A handle owning the engine's state; destroyEngine tears it down in order,
// the out-of-line members only let the handle move where EngineState is unknown.
struct TarvoEngine {
    std::unique_ptr<EngineState> state;

    TarvoEngine();
    TarvoEngine(TarvoEngine&&) noexcept;
    TarvoEngine& operator=(TarvoEngine&&) noexcept;
    ~TarvoEngine();
};

TarvoEngine createEngine();

// Replaces the slot list; it takes effect at the next build of the graph. A
// non-empty text that is not valid JSON gives no slot and one [TarvoEngine]
// line saying so.
void setChain(TarvoEngine& engine, std::string_view chainText);

// The tempo and time signature the plug-ins are given from the next block on;
// offline (or real-time) mode from the next build of the graph.
void setHostSettings(TarvoEngine& engine, const HostSettings& settings);

// Builds and prepares the graph for this format, loading every plug-in anew;
// returns at once when already prepared for the same format. A rate of 0 or a
// block size below 1 is never handed to JUCE: the engine stays unprepared.
void prepare(TarvoEngine& engine, std::uint32_t sampleRate, std::int32_t blockSize);

// In place, one prepared block at a time. Unprepared or 0 frames: both arrays
// stay as they were. Allocates nothing for a whole number of prepared blocks
// up to 4 of them (the bridge's batches).
void process(TarvoEngine& engine, float* left, float* right, std::uint32_t frames);

std::int32_t totalLatency(const TarvoEngine& engine);

// One entry per slot (0 for a slot without plug-in), a copy.
std::vector<std::int32_t> slotLatencies(const TarvoEngine& engine);

// A slot whose plug-in changed its latency while serving: the latency it
// had, and the one it gives once reactivated.
struct LatencyChange {
    std::size_t slot = 0;
    std::int32_t from = 0;
    std::int32_t to = 0;
};

// Between two batches, never inside one: every plug-in that said its latency
// changed is deactivated and activated again, as the format asks, and its
// latency read once it is active; the changes are returned (no allocation
// when there is none). totalLatency and slotLatencies give the new figures,
// and automation follows them.
std::vector<LatencyChange> followLatencyChanges(TarvoEngine& engine);

void release(TarvoEngine& engine);

// Releases, then frees the state.
void destroyEngine(TarvoEngine& engine);

}  // namespace tarvo
