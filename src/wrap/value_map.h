// How a wrapped plug-in's control port value (in the plug-in's own units,
// as an LV2 host shows and automates it) becomes the normalised value (0..1)
// the bridge takes, and back. The map is a list of points read from the
// plug-in itself when it was wrapped: exact at every point, a straight line
// between two (exact for a linear parameter, close for any other). A
// discrete parameter snaps to its nearest point. No JUCE, no allocation once
// made: the plug-in's run() converts with it.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvo::wrap {

struct ValuePoint {
    float plain = 0.0f;       // in the plug-in's units; the points rise in this
    float normalised = 0.0f;  // 0..1
};

struct ValueMap {
    std::vector<ValuePoint> points;  // at least two, plain strictly rising; empty: plain is normalised
    bool snap = false;               // discrete: the nearest point, never between two
};

// The normalised value for `plain`, clamped to the map's ends (a value that
// is not a number counts as the lowest).
float normalisedFor(const ValueMap& map, float plain);

// The plain value for `normalised` (0..1): the inverse, for a map whose
// normalised values rise or fall with plain; for a snapping map the point
// nearest in normalised value.
float plainFor(const ValueMap& map, float normalised);

// The lowest and highest plain value of the map (0 and 1 for an empty map).
float lowestPlain(const ValueMap& map);
float highestPlain(const ValueMap& map);

// The map with the points dropped that lie on the line between the points
// kept around them, within `tolerance` (normalised): a linear parameter
// keeps its two ends. A snapping map keeps every point.
void simplifyMap(ValueMap& map, float tolerance = 1e-6f);

// Whether the points make a usable map: at least two, finite, plain
// strictly rising, normalised within 0..1 and monotonic (rising or
// falling) in plain.
bool isUsableMap(const ValueMap& map);

}  // namespace tarvo::wrap
