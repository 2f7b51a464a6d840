// The effect engine: a JUCE processing graph that runs stereo audio through
// the job's chain of VST3 plug-ins, in slot order. Every call comes from one
// thread, which is also JUCE's message thread. No JUCE types leak out here.
#pragma once

#include "job/host_settings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// ---- parameters moved while serving --------------------------------------

// A change for the next process call: `frame` of the frames it is given.
struct ParameterChange {
    std::size_t slot = 0;
    std::uint32_t index = 0;  // the plug-in's parameter index
    float value = 0.0f;       // normalised
    std::uint32_t frame = 0;
};

enum class ChangeQueued {
    queued,
    full,      // the slot holds pendingChangesPerSlot changes not yet due: try again after a call
    unusable,  // no plug-in in that slot, no such parameter, or a value outside 0..1
};

// Queues a change; the plug-in gets it at its frame (the frame reaches a
// plug-in as late as the plug-ins before it delay it), the block then cut
// there. Its automation leaves the parameter alone until its next
// breakpoint. Allocates nothing. A new format keeps every value set.
ChangeQueued queueParameterChange(TarvoEngine& engine, const ParameterChange& change);

// A parameter whose value moved other than by a queued change.
struct ParameterValue {
    std::size_t slot = 0;
    std::uint32_t index = 0;
    float value = 0.0f;
    bool byAutomation = false;  // the job's automation sent it; else the plug-in moved it itself
};

// After a process call: every such value since the last look, each once.
// Allocates nothing.
void collectParameterValues(TarvoEngine& engine, void (*sink)(void* context, const ParameterValue& value),
                            void* context);

// ---- MIDI ------------------------------------------------------------------

// Events one process call may carry.
constexpr std::size_t midiEventsPerCall = 1024;

// A channel message (1..3 bytes, no SysEx) for the next process call, at
// `frame` of the frames it is given (one beyond them: its last frame).
struct MidiEventAt {
    std::uint8_t bytes[3] = {0, 0, 0};
    std::uint8_t size = 0;
    std::uint32_t frame = 0;
};

// Queues an event for every slot with a MIDI input; of events at the same
// frame, the one queued first goes first. False when the call already
// carries midiEventsPerCall events. Allocates nothing.
bool queueMidiEvent(TarvoEngine& engine, const MidiEventAt& event);

// Requests answered off the audio path (they may ask the plug-in to read or
// write text). Slot without plug-in or index out of range: nothing.
bool slotHasPlugin(const TarvoEngine& engine, std::size_t slot);
std::optional<std::uint32_t> parameterIndexNamed(TarvoEngine& engine, std::size_t slot, const std::string& name);
std::optional<float> normalisedForText(TarvoEngine& engine, std::size_t slot, std::uint32_t index,
                                       const std::string& text);
struct ParameterNow {
    std::string name;
    std::string text;   // the value in the plug-in's units, as it writes it
    std::string label;  // the unit
    float value = 0.0f;
};
std::optional<ParameterNow> parameterNow(TarvoEngine& engine, std::size_t slot, std::uint32_t index);

// The chain as it plays, as a job file's text: the job's rate and block
// size, and each slot's type, path, bypass and state (preset_b64: the
// plug-in's state now for a loaded slot, the job's otherwise; a slot that
// did not load keeps its parameters; every slot keeps its automation).
std::string chainStateJob(TarvoEngine& engine, std::int32_t jobSampleRate, std::int32_t jobBlockSize);

// LV2 plug-ins of a process share one hosting (JUCE's format and its lilv
// world, made once). A bridge that serves several chains makes it before
// the first of them loads, while no plug-in's thread runs yet, with every
// bundle their chains name by path read first; the result holds it until
// the chains are gone. Null (nothing made) when no chain has an LV2 slot.
std::shared_ptr<void> holdLv2Hosting(const std::vector<std::string>& chainTexts);

void release(TarvoEngine& engine);

// Releases, then frees the state.
void destroyEngine(TarvoEngine& engine);

}  // namespace tarvo
