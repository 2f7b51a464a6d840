#include "client/bridge_process.h"

#include "client/wine_bridge.h"
#include "protocol/bridge_lines.h"

#include <algorithm>

namespace tarvo::client {

namespace {

// How long the readers go on taking what the pipes hold once the child is
// reaped: only a process it left behind can still be writing by then.
constexpr std::int64_t drainNanos = 100'000'000;

void readLines(BridgeProcess& bridge, std::intptr_t pipe, bool isErrors)
{
    char chunk[4096];
    std::string pending;
    for (;;) {
        const std::int64_t reaped = bridge.reapedAt.load(std::memory_order_acquire);
        if (reaped != 0 && steadyNanos() - reaped > drainNanos)
            break;
        const std::ptrdiff_t got =
            readChildPipe(bridge.child, pipe, chunk, sizeof chunk, isErrors ? &bridge.errTaken : nullptr);
        if (got <= 0)
            break;
        if (!isErrors) {
            const std::lock_guard<std::mutex> lock(bridge.mutex);
            bridge.outText.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            // A Windows bridge writes its standard error in text mode: CRLF.
            const std::size_t length = end > 0 && pending[end - 1] == '\r' ? end - 1 : end;
            std::string line = pending.substr(0, length);
            pending.erase(0, end + 1);
            if (bridge.onLine)
                bridge.onLine(line);
            const std::lock_guard<std::mutex> lock(bridge.mutex);
            bridge.errLines.push_back(std::move(line));
        }
        bridge.errHandled.fetch_add(static_cast<std::uint64_t>(got));
    }
    if (isErrors && !pending.empty()) {
        if (bridge.onLine)
            bridge.onLine(pending);
        const std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.errLines.push_back(pending);
    }
}

void finishReaders(BridgeProcess& bridge)
{
    if (bridge.errReader.joinable())
        bridge.errReader.join();
    if (bridge.outReader.joinable())
        bridge.outReader.join();
    closeChild(bridge.child);
}

}  // namespace

BridgeProcess::~BridgeProcess()
{
    killBridge(*this);
}

std::vector<std::string> bridgeArguments(const std::string& jobPath, const std::string& blockName,
                                         std::uint32_t parentPid)
{
    std::vector<std::string> arguments{"--tarvo", jobPath, "--shm", blockName};
    if (parentPid != 0) {
        arguments.push_back("--parent");
        arguments.push_back(std::to_string(parentPid));
    }
    return arguments;
}

LaunchPlan planLaunch(const std::string& programPath)
{
    return LaunchPlan{programPath, runsUnderWine(programPath)};
}

bool startBridge(BridgeProcess& bridge, const std::string& bridgePath,
                 const std::vector<std::string>& arguments, LineHandler onLine, const SpawnExtras& extras)
{
    return startBridge(bridge, planLaunch(bridgePath), arguments, std::move(onLine), extras);
}

bool startBridge(BridgeProcess& bridge, const LaunchPlan& plan, const std::vector<std::string>& arguments,
                 LineHandler onLine, const SpawnExtras& extras)
{
    const std::string& bridgePath = plan.program;
    killBridge(bridge);
    {
        const std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.errLines.clear();
        bridge.outText.clear();
    }
    bridge.onLine = std::move(onLine);
    bridge.finished = false;
    bridge.reapedAt.store(0, std::memory_order_release);
    bridge.exit = ChildExit{};
    bridge.underWine = plan.underWine;
    bridge.relayed = false;
    if (bridge.underWine) {
        const WineSetup wine = findWine();
        std::string error;
        if (!prepareWine(wine, error)) {
            const std::lock_guard<std::mutex> lock(bridge.mutex);
            bridge.errLines.push_back(lines::formatWineLine(error));
            return false;
        }
        const std::vector<std::string> launch = launcherArguments(bridgePath, arguments);
        bridge.relayed = launcherRelays(launch.front());
        if (!spawnChild(bridge.child, wine.wine, launch, wineExtras(wine)))
            return false;
    } else if (!spawnChild(bridge.child, bridgePath, arguments, extras)) {
        return false;
    }
    // Should a reader thread not start, the child is killed and reaped here:
    // nothing is left running when this throws.
    try {
        bridge.errReader = std::thread(readLines, std::ref(bridge), bridge.child.errPipe, true);
        bridge.outReader = std::thread(readLines, std::ref(bridge), bridge.child.outPipe, false);
    } catch (...) {
        killBridge(bridge);
        throw;
    }
    return true;
}

bool bridgeRunning(const BridgeProcess& bridge)
{
    return !bridge.finished && bridge.child.handle != -1;
}

bool waitBridge(BridgeProcess& bridge, int timeoutMs)
{
    if (bridge.finished)
        return true;
    if (!waitChild(bridge.child, timeoutMs, bridge.exit))
        return false;
    // The child is gone; whatever it started may keep its pipes open for
    // minutes, and nothing it wrote is waiting anywhere but in the pipes.
    bridge.reapedAt.store(steadyNanos(), std::memory_order_release);
    stopChildReaders(bridge.child);
    finishReaders(bridge);
    bridge.finished = true;
    if (bridge.underWine && bridge.exit.exited) {
        if (const std::uint32_t code = launcherException(bridgeErrorLines(bridge))) {
            bridge.exit.exited = false;
            bridge.exit.crashed = true;
            bridge.exit.exception = code;
        }
    }
    return true;
}

void killBridge(BridgeProcess& bridge)
{
    if (bridge.finished)
        return;
    if (bridge.child.handle == -1) {
        // Never started, or its start failed half way: only threads to join.
        finishReaders(bridge);
        return;
    }
    killChild(bridge.child);
    waitBridge(bridge, -1);
}

bool syncBridgeLines(BridgeProcess& bridge, int timeoutMs)
{
    constexpr std::int64_t yieldingNanos = 2'000'000;
    const std::int64_t started = steadyNanos();
    const std::int64_t deadline = started + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
        // A reaped bridge wrote all it will: its readers end with the rest.
        if (bridge.finished || bridge.reapedAt.load(std::memory_order_acquire) != 0)
            return waitBridge(bridge, std::max<int>(0, static_cast<int>((deadline - steadyNanos()) / 1000000)));
        // The pipe first: bytes counted as taken before they left it.
        const bool empty = childPipeWaiting(bridge.child, bridge.child.errPipe) == 0;
        const bool handled = bridge.errTaken.load() == bridge.errHandled.load();
        if (empty && handled)
            return true;
        const std::int64_t now = steadyNanos();
        if (now > deadline)
            return false;
        // A reader mid-line finishes within microseconds: yield to it for a
        // while before sleeping a whole millisecond.
        if (now - started < yieldingNanos)
            std::this_thread::yield();
        else
            sleepMilliseconds(1);
    }
}

std::vector<std::string> bridgeErrorLines(BridgeProcess& bridge)
{
    const std::lock_guard<std::mutex> lock(bridge.mutex);
    return bridge.errLines;
}

std::string bridgeOutput(BridgeProcess& bridge)
{
    const std::lock_guard<std::mutex> lock(bridge.mutex);
    return bridge.outText;
}

}  // namespace tarvo::client
