// Parameters moved while playing (`--parameters`): what setParameter costs
// the engine's audio thread, what a change in every block costs the bridge,
// and how many changes a second the control block carries without a loss.
#include "bench.h"

#include "client/detail/session.h"

#include <algorithm>

namespace tarvo::bench {

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t block = 256;

bool openControlled(client::Session& session, const Settings& settings, const std::string& jobPath, bool control)
{
    client::SessionOptions options;
    options.bridgePath = settings.bridgePath;
    options.jobPath = jobPath;
    options.block.sampleRate = rate;
    options.block.blockSize = block;
    options.control = control;
    return bool(client::openSession(session, options));
}

// Streams `blocks` blocks with `changes` changes for each (ZaMaximX2's first
// parameter, slot 1, spread over the block); the bridge's CPU per block, in µs.
double streamWithChanges(client::Session& session, std::uint64_t blocks, std::uint32_t changes, std::uint64_t& refused)
{
    const std::uint32_t pid = session.bridge.child.pid;
    const std::int64_t before = processCpuNanos(pid);
    stream(session, blocks, [&](std::uint64_t sent) {
        for (std::uint32_t c = 0; c < changes; ++c) {
            ParameterRecord change;
            change.slot = 1;
            change.value = (sent + c) % 2 == 0 ? 0.4f : 0.6f;
            change.block = static_cast<std::uint32_t>(sent);
            change.frame = (c * block / changes + 100) % block;
            if (!client::sendChange(session.control, change))
                ++refused;
        }
    });
    return static_cast<double>(processCpuNanos(pid) - before) / static_cast<double>(blocks) / 1e3;
}

}  // namespace

void measureParameters(const Settings& settings, const std::string& zam, std::vector<Row>& rows, const Record& record)
{
    // The audio thread's part: setParameter records the change for the call
    // and keeps the value for restarts (postLive then writes the ring).
    {
        client::LiveOptions options;
        options.bridgePath = settings.bridgePath;
        options.jobPath = zam;
        std::string error;
        auto chain = client::openLiveChain(options, error);
        if (chain) {
            constexpr int rounds = 20000;
            std::vector<double> costs;
            for (int round = 0; round < rounds; ++round) {
                const std::int64_t start = steadyNanos();
                for (std::uint32_t i = 0; i < 64; ++i)
                    client::setParameter(*chain, i % 2, i, 0.5f, i);
                costs.push_back(static_cast<double>(steadyNanos() - start) / 64.0);
                chain->parameters.pendingCount = 0;  // as postLive leaves it
            }
            const Percentiles cost = percentilesOf(costs);
            record("set_parameter_median_ns", cost.median);
            record("set_parameter_p99_ns", cost.p99);
            rows.push_back({"setParameter on the audio thread: median / p99", number(cost.median) + " / " + number(cost.p99) + " ns",
                            "", "", ""});
        }
    }

    // The bridge's CPU per block on the zam chain: no control block, one
    // that carries nothing, one change inside every block.
    const std::uint64_t blocks = static_cast<std::uint64_t>(settings.throughputSeconds * rate / block);
    double perBlock[3] = {0, 0, 0};
    std::uint64_t refused = 0;
    for (int kind = 0; kind < 3; ++kind) {
        client::Session session;
        if (!openControlled(session, settings, zam, kind > 0))
            return;
        streamWithChanges(session, 400, 0, refused);  // warm-up
        perBlock[kind] = streamWithChanges(session, blocks, kind == 2 ? 1 : 0, refused);
        client::closeSession(session);
    }
    record("bridge_cpu_per_block_no_control_us", perBlock[0]);
    record("bridge_cpu_per_block_control_idle_us", perBlock[1]);
    record("bridge_cpu_per_block_one_change_us", perBlock[2]);
    rows.push_back({"bridge CPU per zam block: one change in each / none", number(perBlock[2]) + " / " + number(perBlock[1]) + " µs",
                    number(perBlock[0]) + " µs (no control block)", number(perBlock[2] / perBlock[1]), "<= 1.1"});

    // Changes a second: 128 for every block, as fast as the chain runs.
    client::Session session;
    if (!openControlled(session, settings, zam, true))
        return;
    refused = 0;
    const std::uint64_t busyBlocks = blocks / 4;
    const std::int64_t start = steadyNanos();
    streamWithChanges(session, busyBlocks, 128, refused);
    const double seconds = static_cast<double>(steadyNanos() - start) / 1e9;
    const double carried = static_cast<double>(busyBlocks * 128 - refused) / seconds;
    record("changes_per_second", carried);
    record("changes_refused", static_cast<double>(refused));
    record("changes_ignored", client::ignoredChanges(session.control));
    rows.push_back({"changes a second carried (128 a block, zam chain)", number(carried),
                    number(static_cast<double>(refused)) + " refused, " + number(client::ignoredChanges(session.control)) + " ignored",
                    "", ">= 100000, none lost"});
    client::closeSession(session);
}

}  // namespace tarvo::bench
