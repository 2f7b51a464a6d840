// Many chains at once: what idle bridges cost with and without the
// wake-ups opt-in, and a rack of live chains driven by the clock, beside
// the same chains hosted in one thread of one process.
#include "bench.h"

#include "client/detail/live_rack.h"
#include "client/detail/session.h"
#include "engine/tarvo_engine.h"
#include "job/job_settings.h"
#include "platform/engine_side.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace tarvo::bench {

namespace {

// Measures what many chains cost together: idle bridges, racks of live chains on a clock, and the
// same chains run directly in this process. Baselines from bare sleep loops, the whole machine's
// load and late clock wake-ups show how much of a figure belongs to the system. The rack runs open
// every chain, wait until all are wet and then call processRack once per period, reading misses
// and bridge pids from each chain's status. CPU is summed over distinct processes and expressed in
// cores.
constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t period = 128;
constexpr std::int64_t periodNanos = 1'000'000'000LL * period / rate;

// Busy and total jiffies of the whole machine (/proc/stat's first line).
std::pair<std::uint64_t, std::uint64_t> machineJiffies()
{
    std::ifstream stat("/proc/stat");
    std::string cpu;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // Reading stops at steal because the guest columns after it are already contained in user and
    // nice. Adding them would count that time twice.
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const std::uint64_t busy = user + nice + system + irq + softirq + steal;
    // Waiting for I/O counts towards the total but not as busy.
    return {busy, busy + idle + iowait};
}

// CPU of these processes over `seconds`, in cores.

}  // namespace

double idleBridgesCpu(const Settings& settings, int count, bool optIn, double seconds)
{
    // Held by pointer, so a session stays at its address while the vector grows.
    std::vector<std::unique_ptr<client::Session>> sessions;
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < count; ++i) {
        auto session = std::make_unique<client::Session>();
        // Has to be set before openSession, which is when the bridge is started with it.
        session->block.signalBridge = optIn;  // opted in, or the protocol's own polling
        client::SessionOptions options;
        options.bridgePath = settings.bridgePath;
        options.jobPath = passThroughJob(settings);
        options.block.sampleRate = rate;
        options.block.blockSize = period;
        options.readyTimeoutMs = 120000;
        if (!client::openSession(*session, options))
            return -1.0;
        pids.push_back(session->bridge.child.pid);
        sessions.push_back(std::move(session));
    }
    // Lets the bridges settle, so that their start-up work stays out of the sample.
    sleepMilliseconds(1000);
    const double cores = cpuOfProcesses(pids, seconds);
    for (auto& session : sessions)
        client::closeSession(*session);
    return cores;
}

// The floor for the idle bridge figures: the same number of processes that run only the
// benchmark's own sleep loop.
double sleepLoopsCpu(const Settings& settings, int count, double seconds)
{
    std::vector<ChildProcess> loops(static_cast<std::size_t>(count));
    std::vector<std::uint32_t> pids;
    for (ChildProcess& loop : loops) {
        if (!spawnChild(loop, settings.benchPath, {"sleeploop"}))
            return -1.0;
        pids.push_back(loop.pid);
    }
    sleepMilliseconds(500);
    const double cores = cpuOfProcesses(pids, seconds);
    for (ChildProcess& loop : loops) {
        // Kill, collect, then close: the handle is needed until the child has been waited for.
        killChild(loop);
        ChildExit exit;
        waitChild(loop, 10000, exit);
        closeChild(loop);
    }
    return cores;
}

double machineCpu(double seconds)
{
    const auto before = machineJiffies();
    sleepMilliseconds(static_cast<std::uint32_t>(seconds * 1000));
    const auto after = machineJiffies();
    const double busy = static_cast<double>(after.first - before.first);
    const double total = static_cast<double>(after.second - before.second);
    // Jiffies are summed over all processors, so the busy share times the thread count gives
    // cores: 200 busy of 800 on 4 threads is 1.0. If no jiffy passed, the result is 0.0 instead of
    // a division by zero.
    return total > 0 ? busy / total * std::thread::hardware_concurrency() : 0.0;
}

// A rack that does not open returns the result untouched. All tracks run the same job with the
// same options.
RackRun rackRun(const Settings& settings, const std::string& jobPath, int chains, client::LiveMode mode,
                std::uint64_t periods, const client::RackIsolation& isolation)
{
    RackRun result;
    std::vector<client::LiveOptions> tracks(static_cast<std::size_t>(chains), benchLiveOptions(settings, jobPath, mode));
    std::string error;
    client::LiveRackHandle rack = client::openLiveRack(tracks, error, isolation);
    if (!rack)
        return result;
    // Waits for the chains one after another, so the total wait is that of the slowest. No period
    // is processed until all have been seen wet.
    for (const auto& chain : rack->chains)
        while (client::readLiveStatus(chain->status).state != client::LiveState::wet)
            sleepMilliseconds(5);

    std::vector<float> inLeft(period, 0.1f), inRight(period, -0.1f);
    std::vector<std::vector<float>> out(2 * static_cast<std::size_t>(chains), std::vector<float>(period));
    std::vector<client::RackTrack> buffers(static_cast<std::size_t>(chains));
    // Inputs are shared by all tracks, but each has its own pair of outputs: track 3 writes to
    // out[6] and out[7]. The vectors must not be resized afterwards, since the tracks hold raw
    // pointers into them.
    for (std::size_t t = 0; t < buffers.size(); ++t)
        buffers[t] = {inLeft.data(), inRight.data(), out[2 * t].data(), out[2 * t + 1].data()};
    // Sum over all chains, so a single period can raise it by more than one.
    auto missesSoFar = [&] {
        std::uint64_t misses = 0;
        for (const auto& chain : rack->chains)
            misses += client::readLiveStatus(chain->status).deadlineMisses;
        return misses;
    };
    auto run = [&](std::uint64_t count, bool measure) {
        std::int64_t next = steadyNanos();
        std::uint64_t seen = missesSoFar();
        for (std::uint64_t i = 0; i < count; ++i) {
            sleepUntil(next);
            next += periodNanos;
            client::processRack(*rack, buffers.data(), period);
            const std::uint64_t now = missesSoFar();
            // Counts periods, not chains: three chains missing in the same period raise the sum by
            // 3 but periodsMissed by 1.
            if (measure && now != seen)
                ++result.periodsMissed;
            seen = now;
        }
    };
    run(750, false);  // warm-up: two seconds
    // Starts with this process, so the cost of driving the rack is part of the figure.
    std::vector<std::uint32_t> pids{currentProcessId()};
    for (const auto& chain : rack->chains) {
        const std::uint32_t pid = client::readLiveStatus(chain->status).bridgePid;
        // Chains that share a bridge report the same pid. Without this check its CPU would be
        // added once per chain.
        if (pid != 0 && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
    }
    std::int64_t before = 0;
    for (const std::uint32_t pid : pids)
        before += processCpuNanos(pid);
    // Taken after the warm-up, whose misses would otherwise be counted.
    const std::uint64_t missesBefore = missesSoFar();
    const std::int64_t start = steadyNanos();
    run(periods, true);
    const std::int64_t elapsed = steadyNanos() - start;
    std::int64_t after = 0;
    for (const std::uint32_t pid : pids)
        after += processCpuNanos(pid);
    // CPU nanoseconds per wall nanosecond are cores: 6 s of CPU in 4 s is 1.5.
    result.cores = static_cast<double>(after - before) / static_cast<double>(elapsed);
    // Per chain and period: 8 misses among 8 chains over 10,000 periods are 8 in 80,000, or 10 per
    // 100,000. If they all fell into 2 periods, the figure below is 20.
    result.chainMissesPer100k = static_cast<double>(missesSoFar() - missesBefore) * 100000.0
                                / (static_cast<double>(periods) * chains);
    result.periodsMissedPer100k = static_cast<double>(result.periodsMissed) * 100000.0 / static_cast<double>(periods);
    return result;
}

// Returns one time per recovery seen, so the list is shorter than tries when an attempt runs out
// of time. If a rack fails to open, the figures so far are returned. Each attempt gets a fresh
// rack.
std::vector<double> groupCrashRecoveryMs(const Settings& settings, const std::string& crashingJob, int tries)
{
    std::vector<double> figures;
    constexpr int chains = 8;
    constexpr std::size_t faulty = 2;
    for (int attempt = 0; attempt < tries; ++attempt) {
        std::vector<client::LiveOptions> tracks(chains,
                                                benchLiveOptions(settings, crashingJob, client::LiveMode::synchronous));
        client::RackIsolation isolation;
        // All chains in one bridge process, so that the fault of one takes the others down with
        // it.
        isolation.mode = client::Isolation::together;
        std::string error;
        client::LiveRackHandle rack = client::openLiveRack(tracks, error, isolation);
        if (!rack)
            return figures;
        // One deadline for the whole attempt, shared by the wait for wet and the clocked run.
        const std::int64_t giveUp = steadyNanos() + 120'000'000'000;
        auto allWet = [&] {
            for (const auto& chain : rack->chains)
                if (client::readLiveStatus(chain->status).state != client::LiveState::wet)
                    return false;
            return true;
        };
        while (!allWet() && steadyNanos() < giveUp)
            sleepMilliseconds(5);
        // Any chain would do, as the group shares a process. It must be read before the crash to
        // tell the old process from its successors.
        const std::uint32_t groupPid = client::readLiveStatus(rack->chains[0]->status).bridgePid;
        std::vector<float> quiet(period, 0.1f), marked(period, 0.1f), out(2 * chains * period);
        // The one odd sample that sets the crash off. Only the faulty track receives it, in a
        // single period.
        marked[5] = 12345.0f;
        std::vector<client::RackTrack> buffers(chains);
        std::int64_t next = steadyNanos(), crashedAt = 0;
        for (std::uint64_t p = 0; p < 48000 && steadyNanos() < giveUp; ++p) {
            sleepUntil(next);
            next += periodNanos;
            for (std::size_t t = 0; t < buffers.size(); ++t) {
                // Period 375 is exactly one second in: 375 * 128 = 48000 frames. All other periods
                // and tracks get the plain signal.
                const float* in = t == faulty && p == 375 ? marked.data() : quiet.data();
                buffers[t] = {in, quiet.data(), out.data() + 2 * t * period, out.data() + (2 * t + 1) * period};
            }
            if (p == 375)
                crashedAt = steadyNanos();
            client::processRack(*rack, buffers.data(), period);
            // Zero doubles as "not crashed yet", so recovery is not looked for before the marked
            // period.
            if (crashedAt == 0)
                continue;
            // The seven others serve again once each is wet in a fresh process.
            bool back = true;
            for (std::size_t t = 0; t < rack->chains.size() && back; ++t) {
                if (t == faulty)
                    continue;
                const client::LiveStatus status = client::readLiveStatus(rack->chains[t]->status);
                // A status may still say wet from before the crash, so the pid has to differ from
                // the old group's as well.
                back = status.state == client::LiveState::wet && status.bridgePid != 0 && status.bridgePid != groupPid;
            }
            if (back) {
                figures.push_back(static_cast<double>(steadyNanos() - crashedAt) / 1e6);
                break;
            }
        }
    }
    return figures;
}

// No audio is processed here, so what it counts is lateness of the clock and scheduler alone.
double clockStallsPer100k(std::uint64_t periods, std::uint32_t periodFrames)
{
    const std::int64_t nanos = 1'000'000'000LL * periodFrames / rate;
    std::uint64_t late = 0;
    std::int64_t next = steadyNanos();
    for (std::uint64_t p = 0; p < periods; ++p) {
        sleepUntil(next);
        // Late means more than 60 % of a period behind: for 128 frames, over 1,599,999 ns.
        late += steadyNanos() - next > nanos * 6 / 10 ? 1 : 0;
        // Keeps to the grid, so one long stall can make several ticks in a row late.
        next += nanos;
    }
    return static_cast<double>(late) * 100000.0 / static_cast<double>(periods);
}

// Runs every chain in the calling thread. With paced false the periods follow one another without
// sleeping, yet the result is still CPU over real time: 1.333 s used for 1000 periods, which last
// 2.667 s, is 0.5 cores.
double inProcessChainsCpu(const std::string& jobPath, int chains, std::uint64_t periods, bool paced)
{
    std::vector<TarvoEngine> engines;
    const std::string chainText = extractChainText(readJobText(jobPath));
    for (int i = 0; i < chains; ++i) {
        engines.push_back(createEngine());
        setChain(engines.back(), chainText);
        prepare(engines.back(), rate, static_cast<std::int32_t>(period));
    }
    std::vector<float> left(period, 0.1f), right(period, -0.1f);
    // Read after the engines are prepared, so loading the chains is not charged to them.
    const std::int64_t before = processCpuNanos(currentProcessId());
    std::int64_t next = steadyNanos();
    for (std::uint64_t p = 0; p < periods; ++p) {
        if (paced) {
            sleepUntil(next);
            next += periodNanos;
        }
        for (TarvoEngine& engine : engines) {
            // Refilled before every engine, so that each gets the same input and not what the
            // previous call left in the buffers.
            std::fill(left.begin(), left.end(), 0.1f);
            std::fill(right.begin(), right.end(), -0.1f);
            process(engine, left.data(), right.data(), period);
        }
    }
    // Taken before the engines are destroyed, to keep their teardown out of the figure.
    const double used = static_cast<double>(processCpuNanos(currentProcessId()) - before);
    for (TarvoEngine& engine : engines)
        destroyEngine(engine);
    // Real time for `periods` periods is periods × periodNanos.
    return used / (static_cast<double>(periods) * periodNanos);
}

}  // namespace tarvo::bench
