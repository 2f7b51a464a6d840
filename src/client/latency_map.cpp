/*
 * Keeps a list of latency regimes in output order: it starts with one, each plug-in restart
 * appends another, and a lookup goes back from the newest to find the input frame that an output
 * frame carries.
 */
#include "client/latency_map.h"

#include <algorithm>

namespace tarvo::client {

LatencyMap startLatencyMap(const ChainLatencies& latencies)
{
    LatencyMap map;
    for (const std::optional<std::int32_t>& slot : latencies.slots)
        map.slots.push_back(slot.value_or(0));
    map.regimes.push_back(LatencyRegime{0, latencies.total, 0});
    return map;
}

LostInput followShift(LatencyMap& map, const LatencyShift& shift)
{
    // A slot the first report did not cover is added with latency 0, as are any between.
    if (map.slots.size() <= shift.slot)
        map.slots.resize(shift.slot + 1, 0);
    std::int64_t before = 0;
    for (std::size_t i = 0; i < shift.slot; ++i)
        before += map.slots[i];
    // From the bridge's own total: slots whose first report was lost count
    // among those after.
    const std::int64_t after = std::max<std::int64_t>(0, shift.chainLatency - shift.to - before);
    map.slots[shift.slot] = shift.to;
    // With slots 100, 200 and 50, slot 1 restarting at frame 1000 with 300 and a new total of 450:
    // `before` is 100 and `after` 50, so the regime starts at output 1050 and is valid from input
    // 900. The lost input is [700, 900).
    const std::int64_t restartedAt = static_cast<std::int64_t>(shift.atFrame) - before;  // an input frame
    map.regimes.push_back(LatencyRegime{shift.atFrame + static_cast<std::uint64_t>(after), shift.chainLatency, restartedAt});
    return LostInput{std::max<std::int64_t>(0, restartedAt - shift.from), std::max<std::int64_t>(0, restartedAt)};
}

std::optional<std::int64_t> inputFrameOf(const LatencyMap& map, std::uint64_t outputFrame)
{
    // Newest first, so the first regime that starts at or before the frame is the one in force. In
    // the example above output 1050 would be input 600, below 900, and gives nothing; output 1350
    // gives input 900.
    for (auto regime = map.regimes.rbegin(); regime != map.regimes.rend(); ++regime) {
        if (outputFrame < regime->fromOutputFrame)
            continue;
        const std::int64_t input = static_cast<std::int64_t>(outputFrame) - regime->latency;
        if (input < 0 || input < regime->validFrom)
            return std::nullopt;
        return input;
    }
    return std::nullopt;
}

std::int64_t latestLatency(const LatencyMap& map)
{
    return map.regimes.empty() ? 0 : map.regimes.back().latency;
}

}  // namespace tarvo::client
