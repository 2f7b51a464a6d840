// MIDI on its way to the chain's plug-ins. A process call's events are held
// at their frames in the chain's input stream until every plug-in with a
// MIDI input has had them; each such plug-in takes them as late as the
// plug-ins before it delay the audio, so that a note at frame f of the input
// is heard at frame f of the latency-compensated output, as a parameter
// change is. Each plug-in keeps how far into the input it has taken them,
// so that a latency that changes while serving neither loses an event (one
// whose time went by comes at the start of the next block) nor gives one
// twice.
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

// The first slot whose plug-in has a MIDI input; the slot count without one.
std::size_t firstMidiSlot(const EngineState& state);

// Adds to `into` the held events that slot `slot`'s plug-in takes within
// frames [from, from + length) of its own stream and has not had yet, each
// at its frame in that span (at its start if that went by), and marks them
// had. Allocates nothing (the buffer's room is made at prepare).
void gatherMidi(EngineState& state, juce::MidiBuffer& into, std::size_t slot, std::uint64_t from, std::uint32_t length);

// Every plug-in with a MIDI input has had what slot `slot`'s has: for the
// graph's one buffer, which serves them all at one delay.
void shareMidiProgress(EngineState& state, std::size_t slot);

// Forgets the events every plug-in with a MIDI input has had.
void dropDeliveredMidi(EngineState& state);

}  // namespace tarvo
