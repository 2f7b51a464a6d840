#include "client/live_supervisor.h"

#include "client/bridge_lines.h"
#include "client/detail/live_chain.h"
#include "client/live_member.h"

#include <algorithm>
#include <atomic>

namespace tarvo::client {

namespace {

constexpr std::uint32_t supervisorTickMs = 2;

// Takes the session away from the audio thread, waits until that thread is
// out of any call that may still hold it, and ends its bridge.
void retire(LiveChain& chain)
{
    client::retire({&chain}, nullptr, [&chain] {
        if (chain.owned && bridgeRunning(chain.owned->session.bridge))
            closeSession(chain.owned->session, interruptedStopMs);
    });
}

// Starts a bridge in the format asked for and publishes it; false (told)
// when it did not get ready.
bool start(LiveChain& chain, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    std::unique_ptr<LiveSession> live = makeLiveSession({sampleRate, blockSize});
    SessionOptions options = sessionOptionsFor(chain.options, {sampleRate, blockSize});
    options.stopRequested = [&chain] { return chain.stopping.load(); };
    // A plug-in that changes its latency while serving: the dry fallback and
    // its crossfades follow from the next call on, and so does liveLatency.
    LiveSession* session = live.get();
    options.onLine = [&chain, session](const std::string& line) { followLatencyLine(chain, *session, line); };
    const SessionOpened opened = openSession(live->session, options);
    if (!opened) {
        const std::string crash = crashLineOf(bridgeErrorLines(live->session.bridge));
        if (!crash.empty())
            storeCrashLine(chain.status, crash);
        if (opened.end != RenderEnd::interrupted)
            tell(chain, LiveEvent::failedToStart, opened.error);
        return false;
    }
    live->pollOutput = live->session.bridge.underWine;
    const std::uint32_t pid = live->session.bridge.child.pid;
    publish(chain, std::move(live), pid, 1);
    // Synchronous mode waits for each block within its call: a bridge that
    // only polls (every 1 ms) makes that wait long. Through the PE launcher
    // it polls unless its Wine lets it wait on the futex itself, which this
    // side cannot tell from here.
    const bool slowSync = chain.owned->pollOutput && !chain.owned->session.bridge.relayed
                          && chain.options.mode == LiveMode::synchronous;
    tell(chain, LiveEvent::wet,
         "a bridge serves (latency " + std::to_string(chain.owned->latency.load()) + " samples)" +
             (slowSync ? "; synchronous mode is slow with a Windows bridge under Wine without the wake-up relay "
                         "(tarvo_wine_relay.exe.so), unless Wine is older than 11.5: it and this chain poll every 1 ms, "
                         "so a block comes back 1 to 2 ms after it is sent; pipelined mode hides that"
                       : ""));
    return true;
}

// What went wrong with the serving bridge, if anything.
bool trouble(LiveChain& chain, BlockWatch& watch, std::int64_t now, LiveEvent::Kind& kind, std::string& text)
{
    LiveSession& live = *chain.owned;
    if (waitBridge(live.session.bridge, 0)) {
        const std::string crash = crashLineOf(bridgeErrorLines(live.session.bridge));
        if (!crash.empty())
            storeCrashLine(chain.status, crash);
        kind = live.session.bridge.exit.crashed ? LiveEvent::crashed : LiveEvent::exited;
        text = describeBridgeEnd(live.session.bridge);
        return true;
    }
    kind = LiveEvent::hung;
    return blockStuck(watch, live.session.block, now, chain.options, text);
}

}  // namespace

BlockWatch freshWatch()
{
    const std::int64_t now = steadyNanos();
    return BlockWatch{0, now, 0, now};
}

bool blockStuck(BlockWatch& watch, const EngineBlock& block, std::int64_t now, const LiveOptions& options,
                std::string& text)
{
    const std::uint32_t outWrite = loadWord(block.mapping.view, HeaderWord::outWrite);
    const std::uint32_t inWrite = loadWord(block.mapping.view, HeaderWord::inWrite);
    // Blocks owed: sent and not yet written back (the counters started equal).
    if (outWrite != watch.outWrite || inWrite == outWrite) {
        watch.outWrite = outWrite;
        watch.outputSeen = now;
    }
    const std::uint32_t heartbeat = loadWord(block.mapping.view, HeaderWord::heartbeat);
    if (heartbeat != watch.heartbeat) {
        watch.heartbeat = heartbeat;
        watch.beatSeen = now;
    }
    if (now - watch.outputSeen > std::int64_t{options.hangTimeoutMs} * 1000000) {
        text = "no output for " + std::to_string(options.hangTimeoutMs) + " ms while blocks were pending";
        return true;
    }
    if (now - watch.beatSeen > std::int64_t{options.heartbeatTimeoutMs} * 1000000) {
        text = "the heartbeat stopped for " + std::to_string(options.heartbeatTimeoutMs) + " ms";
        return true;
    }
    return false;
}

std::uint64_t nextLiveGeneration()
{
    static std::atomic<std::uint64_t> generations{0};
    return ++generations;
}

void tell(LiveChain& chain, LiveEvent::Kind kind, std::string text)
{
    if (chain.options.onEvent)
        chain.options.onEvent(LiveEvent{kind, std::move(text)});
}

void countStart(RestartBudget& budget, bool gotReady)
{
    budget.startsNotReady = gotReady ? 0 : budget.startsNotReady + 1;
}

std::string budgetSpent(const RestartBudget& budget, const char* what)
{
    if (budget.startsNotReady > budget.maxRestarts)
        return "gave up: no bridge got ready in " + std::to_string(budget.startsNotReady) + " starts in a row";
    return "gave up after " + std::to_string(budget.maxRestarts) + " " + what + " in " +
           std::to_string(budget.windowNanos / 1000000000) + " s";
}

bool takeRestart(RestartBudget& budget, std::int64_t now)
{
    if (budget.startsNotReady > budget.maxRestarts)
        return false;
    budget.recent.erase(std::remove_if(budget.recent.begin(), budget.recent.end(),
                                       [&](std::int64_t at) { return now - at >= budget.windowNanos; }),
                        budget.recent.end());
    if (static_cast<int>(budget.recent.size()) >= budget.maxRestarts)
        return false;
    budget.recent.push_back(now);
    return true;
}

void superviseLiveChain(LiveChain& chain)
{
    // Made by whichever thread opened the chain, perhaps a real-time one (a
    // plug-in instantiated on a host's audio thread): the supervisor, and
    // the threads it makes, run at ordinary priority.
    leaveRealTimePriority();
    RestartBudget budget;
    budget.maxRestarts = chain.options.maxRestarts;
    budget.windowNanos = std::int64_t{chain.options.restartWindowMs} * 1000000;
    std::uint32_t sampleRate = chain.options.sampleRate;
    std::uint32_t blockSize = chain.options.blockSize;
    bool failed = false;
    bool firstStart = true;
    BlockWatch watch;

    while (!chain.stopping.load()) {
        const std::int64_t now = steadyNanos();
        // A format the engine asked for: the fallback plays while a bridge
        // in that format starts.
        if (const std::optional<LiveFormat> wanted = takeAskedFormat(chain)) {
            sampleRate = wanted->sampleRate;
            blockSize = wanted->blockSize;
            if (chain.owned) {
                retire(chain);
                setLiveState(chain.status, LiveState::fallback);
            }
            tell(chain, LiveEvent::formatChanged, std::to_string(sampleRate) + " Hz, " + std::to_string(blockSize) + " frames");
            if (!failed && start(chain, sampleRate, blockSize))
                watch = freshWatch();
            continue;
        }
        if (!chain.owned && !failed) {
            // The first start is no restart; every later one is.
            const bool allowed = firstStart || takeRestart(budget, now);
            if (!allowed) {
                failed = true;
                setLiveState(chain.status, LiveState::failed);
                tell(chain, LiveEvent::gaveUp, budgetSpent(budget, "restarts"));
                continue;
            }
            if (!firstStart) {
                chain.status.restarts.fetch_add(1, std::memory_order_relaxed);
                tell(chain, LiveEvent::restarting, "starting a fresh bridge");
            }
            firstStart = false;
            const bool started = start(chain, sampleRate, blockSize);
            countStart(budget, started);
            if (started)
                watch = freshWatch();
            continue;
        }
        if (chain.owned) {
            takeShownValues(chain, *chain.owned);
            LiveEvent::Kind kind;
            std::string text;
            if (trouble(chain, watch, now, kind, text)) {
                setLiveState(chain.status, LiveState::fallback);
                retire(chain);  // kills a hung bridge
                tell(chain, kind, text);
                continue;
            }
        }
        sleepMilliseconds(supervisorTickMs);
    }
    retire(chain);
}

}  // namespace tarvo::client
