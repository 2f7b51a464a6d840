// The live chain's figures: deadline misses of a chain driven by the clock
// as an audio callback is, the time from a crash to wet audio again, and
// the CPU a live chain costs per block beside the bare bridge.
#include "bench.h"

#include "client/detail/live_chain.h"
#include "client/detail/session.h"

#include <vector>

namespace tarvo::bench {

namespace {

// Drives live chains on a fixed clock and reads the results from their status. Each measurement
// opens a chain with shared options and waits until it is wet, then lets drive call processLive
// once per period. Misses and CPU are differences between readings around a run, while crash
// recovery is watched from a condition that drive asks after each call. Chains are held by
// handles, so they are released when the measuring function returns.
constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t period = 128;
// 128 frames at 48000 Hz are 2,666,666 ns after truncation.
constexpr std::int64_t periodNanos = 1'000'000'000LL * period / rate;

// Returns a null handle if opening fails, and callers must check it. The error text is dropped.
client::LiveChainHandle openChain(const Settings& settings, const std::string& jobPath, client::LiveMode mode,
                                             std::uint32_t periodFrames = period)
{
    std::string error;
    auto chain = client::openLiveChain(benchLiveOptions(settings, jobPath, mode, periodFrames), error);
    // Wet is awaited without any processLive call, so start-up time cannot count as missed
    // periods. There is no time limit here.
    while (chain && client::readLiveStatus(chain->status).state != client::LiveState::wet)
        sleepMilliseconds(5);
    return chain;
}

// Calls processLive every period by the clock for at most `blocks` periods,
// as long as `goOn()`, asked after each call, says so.
template <typename GoOn>
void drive(client::LiveChain& chain, std::uint64_t blocks, GoOn goOn, std::uint32_t periodFrames = period)
{
    std::vector<float> inLeft(periodFrames, 0.1f), inRight(periodFrames, -0.1f), outLeft(periodFrames), outRight(periodFrames);
    // Derived from the argument, not from the file's constant, so other block sizes keep real
    // time: 64 frames are 1,333,333 ns.
    const std::int64_t nanos = 1'000'000'000LL * periodFrames / rate;
    std::int64_t next = steadyNanos();
    for (std::uint64_t i = 0; i < blocks; ++i) {
        sleepUntil(next);
        // Advances along the fixed grid. After a late call the next one comes sooner, as the
        // deadlines do not move with the delay.
        next += nanos;
        client::processLive(chain, inLeft.data(), inRight.data(), outLeft.data(), outRight.data(), periodFrames);
        // Asked after the call, so one period is processed even when the first answer is no.
        if (!goOn())
            return;
    }
}

// The condition for runs that end by their block count alone.
bool always()
{
    return true;
}

// A relaxed load is enough, since only the number itself is used and no other data is read on the
// strength of it.
std::uint32_t bridgePid(const client::LiveChain& chain)
{
    return chain.status.bridgePid.load(std::memory_order_relaxed);
}

}  // namespace

client::LiveOptions benchLiveOptions(const Settings& settings, const std::string& jobPath, client::LiveMode mode,
                                     std::uint32_t periodFrames)
{
    client::LiveOptions options;
    options.bridgePath = settings.bridgePath;
    options.jobPath = jobPath;
    options.sampleRate = rate;
    options.blockSize = periodFrames;
    options.mode = mode;
    // High enough for crashToWet, which kills the bridge of one chain over and over and needs a
    // restart each time.
    options.maxRestarts = 1000;
    options.readyTimeoutMs = 120000;  // dozens starting at once on two cores
    return options;
}

// Scaled to 100,000 blocks: 3 misses in 200,000 blocks are 1.5. A chain that does not open gives
// -1.0.
double liveMissesPer100k(const Settings& settings, const std::string& jobPath, client::LiveMode mode, std::uint64_t blocks,
                         std::uint32_t periodFrames)
{
    auto chain = openChain(settings, jobPath, mode, periodFrames);
    if (!chain)
        return -1.0;
    drive(*chain, 400, always, periodFrames);  // warm-up
    // Read after the warm-up, because the counter runs for the chain's whole life and only the
    // difference belongs to the figure.
    const std::uint64_t before = client::readLiveStatus(chain->status).deadlineMisses;
    drive(*chain, blocks, always, periodFrames);
    const std::uint64_t misses = client::readLiveStatus(chain->status).deadlineMisses - before;
    return static_cast<double>(misses) * 100000.0 / static_cast<double>(blocks);
}

Percentiles crashToWet(const Settings& settings, const std::string& jobPath, int crashes)
{
    auto chain = openChain(settings, jobPath, client::LiveMode::synchronous);
    std::vector<double> times;
    if (!chain)
        return {};
    for (int crash = 0; crash < crashes; ++crash) {
        // 200 periods, about 533 ms, of ordinary running before each kill.
        drive(*chain, 200, always);
        // Must be read before the kill, or a quick restart could already be included and would
        // never be noticed.
        const std::uint32_t restartsBefore = client::readLiveStatus(chain->status).restarts;
        const std::uint32_t pid = bridgePid(*chain);
        // No bridge to kill: the series ends with the times gathered so far.
        if (pid == 0)
            break;
        ChildProcess victim;
        // The chain started this process, not the benchmark, so the child record is filled in by
        // hand from the pid.
        victim.handle = pid;
        const std::int64_t killed = steadyNanos();
        killChild(victim);  // the bridge dies as of a crash
        std::int64_t wetAgain = 0;
        // At most 30 s of periods.
        drive(*chain, 30 * rate / period, [&] {
            const client::LiveStatus status = client::readLiveStatus(chain->status);
            // The state alone is not enough: just after the kill it may still say wet from before.
            // Only a higher restart count shows that wet belongs to a new bridge.
            if (status.restarts > restartsBefore && status.state == client::LiveState::wet)
                wetAgain = steadyNanos();
            return wetAgain == 0;
        });
        // A chain that is not wet again within the limit enters the list as -1.0.
        times.push_back(wetAgain != 0 ? static_cast<double>(wetAgain - killed) / 1e6 : -1.0);
    }
    return percentilesOf(times);
}

// Each figure adds this process's CPU to the bridge's, so work moved from one side to the other
// still counts. If the live chain fails to open, bareUs is kept.
LiveCpu liveCpuPerBlock(const Settings& settings, const std::string& jobPath, std::uint64_t blocks)
{
    LiveCpu result;
    const std::uint32_t self = currentProcessId();
    {
        // The bare bridge, paced the same: one block posted and taken back
        // per period, the engine waiting on outWrite.
        client::SessionOptions options;
        options.bridgePath = settings.bridgePath;
        options.jobPath = jobPath;
        options.block.sampleRate = rate;
        options.block.blockSize = period;
        client::Session session;
        if (!client::openSession(session, options))
            return result;
        std::vector<float> left(period, 0.1f), right(period, -0.1f);
        const std::int64_t engineBefore = processCpuNanos(self);
        const std::int64_t bridgeBefore = processCpuNanos(session.bridge.child.pid);
        std::int64_t next = steadyNanos();
        for (std::uint64_t i = 0; i < blocks; ++i) {
            sleepUntil(next);
            next += periodNanos;
            client::pushBlock(session.block, left.data(), right.data(), period);
            client::waitForOutput(session.block, 100);
            client::popBlock(session.block, left.data(), right.data(), period);
        }
        // Nanoseconds over blocks over 1e3 is microseconds: 60 ms here plus 40 ms in the bridge
        // over 2000 blocks is 50.
        result.bareUs = static_cast<double>(processCpuNanos(self) - engineBefore
                                            + processCpuNanos(session.bridge.child.pid) - bridgeBefore)
            / static_cast<double>(blocks) / 1e3;
    }
    auto chain = openChain(settings, jobPath, client::LiveMode::synchronous);
    if (!chain)
        return result;
    // Read once, so the figure follows this one bridge process through the run.
    const std::uint32_t pid = bridgePid(*chain);
    const std::int64_t engineBefore = processCpuNanos(self);
    const std::int64_t bridgeBefore = processCpuNanos(pid);
    drive(*chain, blocks, always);
    result.liveUs = static_cast<double>(processCpuNanos(self) - engineBefore + processCpuNanos(pid) - bridgeBefore)
        / static_cast<double>(blocks) / 1e3;
    return result;
}

}  // namespace tarvo::bench
