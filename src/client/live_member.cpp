#include "client/live_member.h"

#include "client/bridge_lines.h"
#include "client/live_supervisor.h"

#include <mutex>

namespace tarvo::client {

void askForFormat(LiveChain& chain, LiveFormat format)
{
    chain.wantedFormat.store(std::uint64_t{format.sampleRate} << 32 | format.blockSize);
}

std::optional<LiveFormat> takeAskedFormat(LiveChain& chain)
{
    const std::uint64_t wanted = chain.wantedFormat.exchange(0);
    if (wanted == 0)
        return std::nullopt;
    return LiveFormat{static_cast<std::uint32_t>(wanted >> 32), static_cast<std::uint32_t>(wanted & 0xffffffffu)};
}

SessionOptions sessionOptionsFor(const LiveOptions& options, LiveFormat format)
{
    SessionOptions session;
    session.bridgePath = options.bridgePath;
    session.jobPath = options.jobPath;
    session.blockPrefix = options.blockPrefix;
    session.block.sampleRate = format.sampleRate;
    session.block.blockSize = format.blockSize;
    session.readyTimeoutMs = options.readyTimeoutMs;
    session.control = options.control;
    return session;
}

GroupOptions groupOptionsFor(const std::vector<LiveChain*>& members, LiveFormat format, std::uint32_t threads)
{
    const SessionOptions first = sessionOptionsFor(members.front()->options, format);
    GroupOptions group;
    group.bridgePath = first.bridgePath;
    for (const LiveChain* chain : members)
        group.jobPaths.push_back(chain->options.jobPath);
    group.blockPrefix = first.blockPrefix;
    group.block = first.block;
    group.control = first.control;
    group.readyTimeoutMs = first.readyTimeoutMs;
    group.threads = threads;
    return group;
}

std::int64_t pipelineLag(const LiveOptions& options, std::uint32_t blockSize)
{
    return options.mode == LiveMode::pipelined ? std::int64_t{options.pipelineBlocks} * blockSize : 0;
}

void followLatencyLine(LiveChain& chain, LiveSession& session, const std::string& line)
{
    if (const std::optional<LatencyShift> shift = lines::readLatencyShift(line)) {
        session.latency.store(shift->chainLatency, std::memory_order_relaxed);
        if (chain.active.session.load() == &session)
            chain.status.latency.store(shift->chainLatency + pipelineLag(chain.options, session.blockSize),
                                       std::memory_order_relaxed);
    }
}

std::unique_ptr<LiveSession> makeLiveSession(LiveFormat format)
{
    auto live = std::make_unique<LiveSession>();
    live->sampleRate = format.sampleRate;
    live->blockSize = format.blockSize;
    return live;
}

void publish(LiveChain& chain, std::unique_ptr<LiveSession> live, std::uint32_t bridgePid, std::uint32_t sharing)
{
    const LiveFormat format{live->sampleRate, live->blockSize};
    live->generation = nextLiveGeneration();
    // A change said before ready is in the first report already.
    live->latency.store(live->session.latencies.total, std::memory_order_relaxed);
    chain.status.latency.store(live->latency.load() + pipelineLag(chain.options, format.blockSize),
                               std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> lock(chain.sessionMutex);
        chain.owned = std::move(live);
    }
    chain.active.session.store(chain.owned.get(), std::memory_order_seq_cst);
    chain.status.bridgePid.store(bridgePid, std::memory_order_relaxed);
    chain.status.sharing.store(sharing, std::memory_order_relaxed);
    chain.status.servedRate.store(format.sampleRate, std::memory_order_relaxed);
    chain.status.servedBlockSize.store(format.blockSize, std::memory_order_relaxed);
    setLiveState(chain.status, LiveState::wet);
}

void retire(const std::vector<LiveChain*>& chains, const std::atomic<bool>* groupStopping,
            const std::function<void()>& endBridges)
{
    for (LiveChain* chain : chains)
        chain->active.session.store(nullptr, std::memory_order_seq_cst);
    // A call that began before the store may still use the session; the
    // next one cannot see it. Calls end within their deadline, unless the
    // audio thread was ended in the middle of one: JACK ends its process
    // thread with an asynchronous cancel when a client deactivates, which
    // may fall between postLive and collectLive. Once the owner closes the
    // chain no call runs any more (that is the owner's promise), so the wait
    // ends there whatever the flag says.
    for (LiveChain* chain : chains)
        while (chain->audioBusy.load(std::memory_order_seq_cst) && !chain->stopping.load(std::memory_order_seq_cst)
               && (groupStopping == nullptr || !groupStopping->load(std::memory_order_seq_cst)))
            sleepMilliseconds(0);
    // A request to the bridge (a parameter looked up, a job saved) holds its
    // chain's lock while it uses the blocks: a request waiting for an answer
    // gives up and lets go, every lock is taken before the blocks are
    // unmapped, and a request that comes later finds no session.
    for (LiveChain* chain : chains)
        chain->retiring.store(true, std::memory_order_seq_cst);
    {
        std::vector<std::unique_lock<std::mutex>> locks;
        for (LiveChain* chain : chains)
            locks.emplace_back(chain->sessionMutex);
        endBridges();
        for (LiveChain* chain : chains) {
            chain->owned.reset();
            chain->status.bridgePid.store(0, std::memory_order_relaxed);
            chain->status.servedRate.store(0, std::memory_order_relaxed);
            chain->status.servedBlockSize.store(0, std::memory_order_relaxed);
        }
    }
    for (LiveChain* chain : chains)
        chain->retiring.store(false, std::memory_order_seq_cst);
}

}  // namespace tarvo::client
