// MIDI on its way to the chain's plug-ins. A process call's events are held
// at their frames in the chain's input stream until every plug-in with a
// MIDI input has had them; each such plug-in takes them as late as the
// plug-ins before it delay the audio, so that a note at frame f of the input
// is heard at frame f of the latency-compensated output, as a parameter
// change is.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>

namespace tarvo {

struct EngineState;

// Events held between process calls (those delayed by the plug-ins before
// an instrument): four calls' worth, made with the engine. More within one
// chain latency (over 4096 events in its span) are not heard.
constexpr std::size_t heldMidiCapacity = 4096;

struct HeldMidi {
    std::uint64_t at = 0;  // frame of the chain's input since prepare
    std::uint8_t bytes[3] = {0, 0, 0};
    std::uint8_t size = 0;
};

// Moves the call's queued events (at most `frames` frames; one beyond them
// is at its last frame) among the held ones, from frame `callStart` since
// prepare. Allocates nothing.
void holdCallMidi(EngineState& state, std::uint64_t callStart, std::uint32_t frames);

// True when two plug-ins with a MIDI input take the events at different
// delays, so that one buffer of events cannot serve them all.
bool midiDelaysDiffer(const EngineState& state);

// The delay of the first plug-in with a MIDI input (0 without one).
std::uint64_t firstMidiDelay(const EngineState& state);

// Adds to `into` the held events that a plug-in with `delay` takes within
// frames [from, from + length) of its own stream, each at its frame in that
// span. Allocates nothing (the buffer's room is made at prepare).
void gatherMidi(const EngineState& state, juce::MidiBuffer& into, std::uint64_t delay, std::uint64_t from,
                std::uint32_t length);

// Forgets the events every plug-in has had by frame `upTo` of the streams.
void dropDeliveredMidi(EngineState& state, std::uint64_t upTo);

}  // namespace tarvo
