// Parameter automation over time: breakpoints in the parameter's units,
// linear between them, sent to the plug-in at every block boundary.
#pragma once

#include "job/chain_slots.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace tarvo {

// Samples of the plug-in's own units-to-normalised mapping per segment
// between two breakpoints: exact for a linear parameter, and for a
// logarithmic one (a frequency, a time) close enough to hear no step.
constexpr int automationSamplesPerSegment = 32;

struct AutomationLane {
    juce::AudioProcessorParameter* parameter = nullptr;  // owned by the plug-in, which its node keeps
    std::vector<AutomationPoint> points;                 // in time order
    // The normalised values of automationSamplesPerSegment + 1 evenly spaced
    // values in units along each segment, segment after segment; read from
    // the plug-in once, at prepare, so serving never asks it to parse text.
    std::vector<float> table;
    std::size_t segment = 0;  // the segment last in use (time only moves on)
    float lastSent = -1.0f;
    std::size_t slot = 0;     // the chain slot whose plug-in owns the parameter
    // The latency of the slots before that one: the job's time t reaches
    // this plug-in that much later, so it takes the value of t then, and a
    // change lands at its time in the latency-compensated output.
    double delaySeconds = 0.0;
    // The engine moved this parameter itself: its value holds, and the lane
    // stays silent until the lane's time reaches this breakpoint.
    double heldUntil = -std::numeric_limits<double>::infinity();
};

// The lane for a parameter; nothing when the plug-in cannot read one of
// the values in between (value says which).
std::optional<AutomationLane> makeAutomationLane(juce::AudioProcessorParameter& parameter,
                                                 const std::vector<AutomationPoint>& points, double& refusedValue);

// The normalised value at `seconds`: the first breakpoint's before it, the
// last one's after it, linear in units in between.
float automationValueAt(AutomationLane& lane, double seconds);

// Sends every lane's value at `seconds` of the chain's input (less the
// lane's delaySeconds) that differs from the one sent before, but none of a
// lane the engine holds (heldUntil); the plug-in
// takes it at the start of its next block. Allocates nothing and never waits.
void applyAutomation(std::vector<AutomationLane>& lanes, double seconds);

}  // namespace tarvo
