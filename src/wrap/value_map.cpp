/*
 * Converts control values between the plug-in's units and 0..1 by looking them up in a list of
 * points. normalisedFor and plainFor search the same list from opposite sides and rely on what
 * isUsableMap checks: plain strictly rising, normalised moving in one direction. simplifyMap thins
 * the list but keeps both ends, so the range that lowestPlain and highestPlain report is
 * unchanged.
 */
#include "wrap/value_map.h"

#include <algorithm>
#include <cmath>

namespace tarvo::wrap {

namespace {

float clamp01(float value)
{
    return std::clamp(value, 0.0f, 1.0f);
}

}  // namespace

float lowestPlain(const ValueMap& map)
{
    return map.points.empty() ? 0.0f : map.points.front().plain;
}

float highestPlain(const ValueMap& map)
{
    return map.points.empty() ? 1.0f : map.points.back().plain;
}

float normalisedFor(const ValueMap& map, float plain)
{
    // Infinities take this path as well, so even a positive one ends at the lowest value.
    if (!std::isfinite(plain))
        plain = lowestPlain(map);
    if (map.points.size() < 2)
        return clamp01(plain);
    const std::vector<ValuePoint>& points = map.points;
    // These two returns also protect the search below: what gets past them lies strictly between
    // the ends, so upper_bound finds neither the first point nor the end of the list, and both
    // neighbours exist.
    if (plain <= points.front().plain)
        return points.front().normalised;
    if (plain >= points.back().plain)
        return points.back().normalised;
    // The first point above plain, and the one below it.
    const auto above = std::upper_bound(points.begin(), points.end(), plain,
                                        [](float value, const ValuePoint& point) { return value < point.plain; });
    const ValuePoint& high = *above;
    const ValuePoint& low = *(above - 1);
    // A value exactly halfway goes to the higher point.
    if (map.snap)
        return plain - low.plain < high.plain - plain ? low.normalised : high.normalised;
    // An exact hit returns the stored value, untouched by the rounding of the interpolation.
    if (plain == low.plain)
        return low.normalised;
    // Between (0, 0.2) and (10, 0.6), plain 5 gives a share of 0.5 and so 0.4. The divisor is not
    // zero because plain rises strictly.
    const float share = (plain - low.plain) / (high.plain - low.plain);
    return clamp01(low.normalised + share * (high.normalised - low.normalised));
}

float plainFor(const ValueMap& map, float normalised)
{
    if (!std::isfinite(normalised))
        normalised = 0.0f;
    normalised = clamp01(normalised);
    if (map.points.size() < 2)
        return normalised;
    const std::vector<ValuePoint>& points = map.points;
    if (map.snap) {
        // On a tie min_element keeps the first point, which is the one with the lower plain value.
        const auto nearest = std::min_element(points.begin(), points.end(), [&](const ValuePoint& a, const ValuePoint& b) {
            return std::abs(a.normalised - normalised) < std::abs(b.normalised - normalised);
        });
        return nearest->plain;
    }
    // The segment whose normalised ends hold the value (rising or falling).
    for (std::size_t i = 1; i < points.size(); ++i) {
        const ValuePoint& low = points[i - 1];
        const ValuePoint& high = points[i];
        const float from = std::min(low.normalised, high.normalised);
        const float to = std::max(low.normalised, high.normalised);
        if (normalised < from || normalised > to)
            continue;
        // On a flat stretch many plain values share one normalised value; the lowest is taken,
        // which also avoids dividing by zero.
        if (high.normalised == low.normalised)
            return low.plain;
        // The share is signed on both sides, so a falling segment works too: from (0, 1) to (10,
        // 0), normalised 0.25 gives -0.75 / -1 = 0.75 and plain 7.5.
        const float share = (normalised - low.normalised) / (high.normalised - low.normalised);
        return low.plain + share * (high.plain - low.plain);
    }
    // Beyond both ends: the end nearer in normalised value.
    return std::abs(points.front().normalised - normalised) <= std::abs(points.back().normalised - normalised)
               ? points.front().plain
               : points.back().plain;
}

namespace {

// Marks the points between `first` and `last` to keep: the one farthest
// from the line between them, if it is farther than `tolerance`, and then
// those on either side of it (the Ramer-Douglas-Peucker way).
void keepFarPoints(const std::vector<ValuePoint>& points, std::size_t first, std::size_t last, float tolerance,
                   std::vector<char>& keep)
{
    // Neighbouring points have nothing between them, which ends the recursion. The split point
    // lies strictly inside the range, so both halves are shorter than the whole.
    if (last <= first + 1)
        return;
    const ValuePoint& a = points[first];
    const ValuePoint& b = points[last];
    std::size_t farthest = first;
    double distance = 0.0;
    for (std::size_t i = first + 1; i < last; ++i) {
        // The distance is measured along the normalised axis at the same plain value, not at a
        // right angle to the line, so the tolerance is an error in normalised value.
        const double share = (static_cast<double>(points[i].plain) - a.plain) / (static_cast<double>(b.plain) - a.plain);
        const double onLine = a.normalised + share * (static_cast<double>(b.normalised) - a.normalised);
        const double off = std::abs(points[i].normalised - onLine);
        if (off > distance) {
            distance = off;
            farthest = i;
        }
    }
    if (distance <= tolerance)
        return;
    keep[farthest] = 1;
    keepFarPoints(points, first, farthest, tolerance, keep);
    keepFarPoints(points, farthest, last, tolerance, keep);
}

}  // namespace

void simplifyMap(ValueMap& map, float tolerance)
{
    std::vector<ValuePoint>& points = map.points;
    if (map.snap || points.size() <= 2)
        return;
    // The marks are kept apart from the points because the recursion works with indices into the
    // full list; removing points on the way would shift them.
    std::vector<char> keep(points.size(), 0);
    keep.front() = keep.back() = 1;
    keepFarPoints(points, 0, points.size() - 1, tolerance, keep);
    std::vector<ValuePoint> kept;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (keep[i])
            kept.push_back(points[i]);
    points = std::move(kept);
}

bool isUsableMap(const ValueMap& map)
{
    const std::vector<ValuePoint>& points = map.points;
    if (points.size() < 2)
        return false;
    int direction = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ValuePoint& point = points[i];
        if (!std::isfinite(point.plain) || !std::isfinite(point.normalised) || point.normalised < 0.0f
            || point.normalised > 1.0f)
            return false;
        if (i == 0)
            continue;
        // Equal plain values are refused too, since they would leave a segment of zero width for
        // normalisedFor to divide by.
        if (!(point.plain > points[i - 1].plain))
            return false;
        const float step = point.normalised - points[i - 1].normalised;
        // Flat steps neither set nor break the direction: 0, 0.5, 0.5, 1 passes, while 0, 0.5, 0.4
        // fails at the last step.
        const int here = step > 0.0f ? 1 : step < 0.0f ? -1 : 0;
        if (here != 0 && direction != 0 && here != direction)
            return false;
        if (here != 0)
            direction = here;
    }
    // A map that is flat throughout has no direction and is refused, as no plain value could be
    // told from another by its normalised one.
    return direction != 0;
}

}  // namespace tarvo::wrap
