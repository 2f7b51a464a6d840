/*
 * Turns breakpoints in a parameter's units into a table of normalised values, then plays that
 * table back against time. The plug-in's text parsing happens while the table is built; playback
 * only interpolates stored floats. It also remembers its segment, so the times passed in must not
 * go backwards.
 */
#include "engine/automation.h"

#include "engine/plugin_parameters.h"

#include <cmath>

namespace tarvo {

namespace {

constexpr int samples = automationSamplesPerSegment;

juce::String unitsText(double value)
{
    return juce::String(value, 9, false);  // plain decimal, no exponent, as plug-ins parse it
}

}  // namespace

std::optional<AutomationLane> makeAutomationLane(juce::AudioProcessorParameter& parameter,
                                                 const std::vector<AutomationPoint>& points, double& refusedValue)
{
    AutomationLane lane;
    lane.parameter = &parameter;
    lane.points = points;
    // Needs at least one point, as size() - 1 would wrap on none. A single point has no segment
    // but still gets one row of equal values, which front() reads.
    const std::size_t segments = points.size() - 1;
    lane.table.reserve(std::max<std::size_t>(segments, 1) * (samples + 1));
    for (std::size_t s = 0; s < std::max<std::size_t>(segments, 1); ++s) {
        const double from = points[s].value;
        const double to = points[std::min(s + 1, points.size() - 1)].value;
        for (int k = 0; k <= samples; ++k) {
            const double units = k == samples ? to : from + (to - from) * k / samples;
            const std::optional<float> normalized = normalizedValueFor(parameter, unitsText(units));
            if (!normalized) {
                refusedValue = units;
                return std::nullopt;
            }
            lane.table.push_back(*normalized);
        }
    }
    return lane;
}

float automationValueAt(AutomationLane& lane, double seconds)
{
    const std::vector<AutomationPoint>& points = lane.points;
    const std::size_t segments = points.size() - 1;
    if (segments == 0 || seconds <= points.front().seconds)
        return lane.table.front();
    // Breakpoints sharing a time are stepped over together, so the division below never meets a
    // zero-length segment.
    while (lane.segment < segments && seconds >= points[lane.segment + 1].seconds)
        ++lane.segment;
    if (lane.segment == segments)
        return lane.table.back();
    const AutomationPoint& from = points[lane.segment];
    const AutomationPoint& to = points[lane.segment + 1];
    const double position = (seconds - from.seconds) / (to.seconds - from.seconds) * samples;
    // Between points at 0 s and 2 s, 0.5 s gives position 8, so row[8]. The cap keeps row[k + 1]
    // inside this row should rounding reach 32.
    const int k = std::min(static_cast<int>(position), samples - 1);
    const float* row = lane.table.data() + lane.segment * (samples + 1);
    const float fraction = static_cast<float>(position - k);
    return row[k] + (row[k + 1] - row[k]) * fraction;
}

void applyAutomation(std::vector<AutomationLane>& lanes, double seconds)
{
    for (AutomationLane& lane : lanes) {
        const double laneSeconds = seconds - lane.delaySeconds;
        if (laneSeconds < lane.heldUntil)
            continue;
        const float value = automationValueAt(lane, laneSeconds);
        // lastSent starts at -1, outside the normalised range, so the first value goes out.
        if (value != lane.lastSent) {
            lane.parameter->setValue(value);
            lane.lastSent = value;
        }
    }
}

}  // namespace tarvo
