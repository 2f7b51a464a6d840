// The bridge's own figures, each taken from outside the way an engine sees it.
#include "bench.h"

#include "client/detail/session.h"
#include "engine/tarvo_engine.h"
#include "job/job_settings.h"

#include <cstdlib>
#include <fstream>

namespace tarvo::bench {

namespace {

// Measures a bridge process by driving it through client sessions: round-trip latency, idle CPU,
// streaming speed, allocations, start-up time and the reaction to a vanished engine. Jobs are
// written as JSON files in the work folder and their paths handed to the session. The figures that
// need audio either push one block per clock tick or let stream keep the session as full as it
// will go. CPU and allocation figures are differences between two readings, so warm-up must come
// before the first. Failures to start come back as -1.0 or as untouched results.
constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t block = 256;
// The LL literal makes the product 64-bit, since 1e9 * 256 would overflow 32 bits. The division
// truncates: 256 frames at 48000 Hz give 5,333,333 ns.
constexpr std::int64_t blockPeriodNanos = 1'000'000'000LL * block / rate;

bool open(client::Session& session, const Settings& settings, const std::string& jobPath, bool signalling = true)
{
    client::SessionOptions options;
    options.bridgePath = settings.bridgePath;
    options.jobPath = jobPath;
    options.block.sampleRate = rate;
    options.block.blockSize = block;
    // Before the session opens: a signalling engine's bridge is opted in to
    // the wake-ups, a polling one's keeps its 1 ms polling.
    session.block.signalBridge = signalling;
    return bool(client::openSession(session, options));
}

}  // namespace

void stream(client::Session& session, std::uint64_t blocks, const std::function<void(std::uint64_t)>& beforePush)
{
    std::vector<float> left(block, 0.1f), right(block, -0.1f);
    std::uint64_t sent = 0, received = 0;
    // Counts blocks that came back, not blocks posted. With a session that was empty at the start,
    // nothing of this call is still in flight on return, so a warm-up call cannot leak blocks into
    // the measured call after it.
    while (received < blocks) {
        bool moved = false;
        while (sent < blocks && client::inputRoom(session.block) > 0) {
            if (beforePush)
                beforePush(sent);
            // One wakeBridge call follows the whole run of pushes, and only if something was
            // pushed.
            client::pushBlock(session.block, left.data(), right.data(), block, false);
            ++sent;
            moved = true;
        }
        if (moved)
            client::wakeBridge(session.block);
        while (client::popBlock(session.block, left.data(), right.data(), block)) {
            ++received;
            moved = true;
        }
        // Nothing to post and nothing back: blocks are in flight.
        if (!moved)
            client::waitForOutput(session.block, 100);
    }
}

std::string writeJob(const Settings& settings, const char* name, const char* text)
{
    const std::string path = settings.workDir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches a bridge. An existing file of that name is overwritten.
    std::ofstream(path) << text;
    return path;
}

std::string passThroughJob(const Settings& settings)
{
    return writeJob(settings, "bench_pass.json", R"({"fx_chain": []})");
}

std::string zamJob(const Settings& settings)
{
    return writeJob(settings, "bench_zam.json", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                                                               {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]})");
}

Percentiles pacedRoundTrip(const Settings& settings, bool signalling)
{
    client::Session session;
    if (!open(session, settings, passThroughJob(settings), signalling))
        return {};
    std::vector<float> left(block, 0.25f), right(block, -0.25f);
    std::vector<double> times;
    // A run of 10 s is 1e10 / 5,333,333, truncated to 1875 blocks.
    const auto blocks = static_cast<std::int64_t>(settings.roundTripSeconds * 1e9 / static_cast<double>(blockPeriodNanos));
    std::int64_t next = steadyNanos() + 100'000'000;
    for (std::int64_t b = 0; b < blocks; ++b) {
        sleepUntil(next);
        // The next tick comes from the schedule, not from the current time, so a late wake-up does
        // not shift the ticks after it.
        next += blockPeriodNanos;
        // Read after the sleep, so a late wake-up of this thread does not count as round-trip
        // time.
        const std::int64_t posted = steadyNanos();
        client::pushBlock(session.block, left.data(), right.data(), block);
        if (signalling) {
            // A wait may end without a block, so the pending count decides, not the wait's return.
            while (client::outputPending(session.block) == 0)
                client::waitForOutput(session.block, 1000);
        } else {
            // Without signalling the output is looked for every 50 µs, and that step is the
            // resolution of the reading.
            while (client::outputPending(session.block) == 0)
                sleepUntil(steadyNanos() + 50'000);
        }
        // Taken before popBlock, so copying the block out is not part of the figure. Nanoseconds /
        // 1e6 gives milliseconds.
        times.push_back(static_cast<double>(steadyNanos() - posted) / 1e6);
        client::popBlock(session.block, left.data(), right.data(), block);
    }
    client::closeSession(session);
    return percentilesOf(times);
}

// Returns the share of one core: 20 ms of CPU over 2 s is 0.01. No block is ever pushed. A bridge
// that does not open gives -1.0.
double idleBridgeCpu(const Settings& settings, double seconds)
{
    client::Session session;
    if (!open(session, settings, passThroughJob(settings), false))  // the protocol's own 1 ms polling
        return -1.0;
    sleepMilliseconds(500);
    const std::uint32_t pid = session.bridge.child.pid;
    const std::int64_t before = processCpuNanos(pid);
    const std::int64_t start = steadyNanos();
    sleepUntil(start + static_cast<std::int64_t>(seconds * 1e9));
    const double used = static_cast<double>(processCpuNanos(pid) - before);
    // The real elapsed time is the divisor, because a sleep can overrun the requested seconds.
    const double elapsed = static_cast<double>(steadyNanos() - start);
    client::closeSession(session);
    return used / elapsed;
}

Throughput throughput(const Settings& settings, const std::string& jobPath)
{
    Throughput result;
    // Rounded down to a multiple of four, since the in-process loop hands over four blocks per
    // call: 10 s is 1875 blocks, cut to 1872. The bridge then streams the same count.
    const auto blocks = static_cast<std::uint64_t>(settings.throughputSeconds * rate / block) / 4 * 4;

    TarvoEngine engine = createEngine();
    setChain(engine, extractChainText(readJobText(jobPath)));
    prepare(engine, rate, block);
    std::vector<float> left(4 * block, 0.1f), right(4 * block, -0.1f);
    std::int64_t start = steadyNanos();
    for (std::uint64_t done = 0; done < blocks; done += 4)
        process(engine, left.data(), right.data(), 4 * block);
    // Seconds of audio per second of wall time: 10 s processed in 0.5 s is 20.
    result.inProcessSpeed = settings.throughputSeconds / (static_cast<double>(steadyNanos() - start) / 1e9);
    destroyEngine(engine);

    client::Session session;
    // The in-process speed is already set here, so a bridge that fails to open loses only the
    // bridge figures.
    if (!open(session, settings, jobPath))
        return result;
    const std::uint32_t pid = session.bridge.child.pid;
    stream(session, 400);  // warm-up
    const std::int64_t cpuBefore = processCpuNanos(pid);
    start = steadyNanos();
    stream(session, blocks);
    result.bridgeSpeed = settings.throughputSeconds / (static_cast<double>(steadyNanos() - start) / 1e9);
    // Nanoseconds per block / 1e3 is microseconds: 187.2 ms over 1872 blocks is 100.
    result.bridgeCpuPerBlockUs = static_cast<double>(processCpuNanos(pid) - cpuBefore) / static_cast<double>(blocks) / 1e3;
    client::closeSession(session);
    return result;
}

double allocationsPerBlock(const Settings& settings, const std::string& jobPath)
{
    // The preload counts every malloc, calloc, realloc and aligned
    // allocation of the bridge (operator new included) in this file.
    const std::string counts = settings.workDir + "/bench_allocations";
    // Zero-filled beforehand, so the counter starts from zero and not from an earlier run's total.
    std::ofstream(counts, std::ios::binary) << std::string(4096, '\0');
    // Both variables must be set before open, because the bridge inherits them when it is spawned.
    // They are cleared straight afterwards, before the result is checked, so later children start
    // without the preload on the failure path too.
    setenv("TARVO_ALLOCATION_COUNTS", counts.c_str(), 1);
    setenv("LD_PRELOAD", settings.shimPath.c_str(), 1);
    client::Session session;
    const bool opened = open(session, settings, jobPath);
    unsetenv("LD_PRELOAD");
    unsetenv("TARVO_ALLOCATION_COUNTS");
    if (!opened)
        return -1.0;
    // Opens the file afresh for each reading, so no stream buffer can return an old count. The
    // total is the first eight bytes, and it stays 0 if the file cannot be opened.
    auto allocations = [&] {
        std::ifstream in(counts, std::ios::binary);
        std::uint64_t value = 0;
        in.read(reinterpret_cast<char*>(&value), sizeof value);
        return value;
    };
    stream(session, 2000);  // warm-up: caches, the first perf lines
    sleepMilliseconds(300);
    const std::uint64_t before = allocations();
    stream(session, 10000);
    sleepMilliseconds(300);  // the heartbeat beats on meanwhile
    const std::uint64_t after = allocations();
    client::closeSession(session);
    // The divisor must match the block count of the measured stream call: 25,000 further
    // allocations are 2.5 per block.
    return static_cast<double>(after - before) / 10000.0;
}

// Each round uses a new session, and the clock stops before closeSession. One failed start gives
// -1.0 for the whole series, whatever was measured before it.
double startToReady(const Settings& settings, const std::string& jobPath, int starts)
{
    std::vector<double> times;
    for (int i = 0; i < starts; ++i) {
        client::Session session;
        const std::int64_t start = steadyNanos();
        if (!open(session, settings, jobPath))
            return -1.0;
        times.push_back(static_cast<double>(steadyNanos() - start) / 1e6);
        client::closeSession(session);
    }
    return percentilesOf(times).median;
}

// A sleeping child plays the engine: the bridge gets its pid as the engine's, so it can be killed
// while the benchmark lives on to watch the block.
double parentGoneExit(const Settings& settings)
{
    ChildProcess engine;
    if (!spawnChild(engine, settings.benchPath, {"sleeploop"}))
        return -1.0;
    client::EngineBlock block;
    client::BridgeProcess bridge;
    double took = -1.0;
    // Each step runs only if the one before it succeeded. Otherwise took stays -1.0 and control
    // goes straight to the clean-up below.
    if (client::createBlock(block, client::uniqueBlockName("tarvo_bench"), {})
        && client::startBridge(bridge, settings.bridgePath,
                               client::bridgeArguments(passThroughJob(settings), block.mapping.name, engine.pid))
        && client::waitReady(block, bridge, 30000)) {
        sleepMilliseconds(200);
        // Until the bridge has seen it: `ready` drops as its shutdown begins.
        const std::int64_t gone = steadyNanos();
        killChild(engine);
        while (loadWord(block.mapping.view, HeaderWord::ready) == 1 && steadyNanos() - gone < 30'000'000'000)
            sleepUntil(steadyNanos() + 50'000);
        took = static_cast<double>(steadyNanos() - gone) / 1e6;
        ChildExit exit;
        // The dead child is collected only after the time is taken, so this wait is not in the
        // figure.
        waitChild(engine, 10000, exit);
        client::waitBridge(bridge, 30000);
    }
    client::killBridge(bridge);
    client::removeBlock(block);
    closeChild(engine);
    return took;
}

}  // namespace tarvo::bench
