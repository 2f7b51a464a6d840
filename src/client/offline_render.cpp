#include "client/offline_render.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tarvo::client {

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool waitForReadyLine(BridgeProcess& bridge, int timeoutMs)
{
    const std::int64_t deadline = steadyNanos() + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
        for (const std::string& line : bridgeErrorLines(bridge))
            if (line == "[TarvoLoop] ready")
                return true;
        if (steadyNanos() > deadline || waitBridge(bridge, 0))
            return false;
        sleepMilliseconds(1);
    }
}

std::optional<std::string> failedPluginPath(const std::string& line)
{
    if (!startsWith(line, "[TarvoEngine]"))
        return std::nullopt;
    for (const std::string_view marker : {" no VST3 desc: ", " createInstance fail: "}) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos)
            return line.substr(at + marker.size());
    }
    return std::nullopt;
}

std::vector<std::string> chainProblemLines(const std::vector<std::string>& bridgeLines)
{
    std::vector<std::string> problems;
    for (const std::string& line : bridgeLines) {
        if (failedPluginPath(line)
            || (startsWith(line, "[TarvoEngine]")
                && (line.find(" preset FAILED") != std::string::npos || line.find(" is not valid JSON") != std::string::npos)))
            problems.push_back(line);
    }
    return problems;
}

std::string describeBridgeEnd(BridgeProcess& bridge)
{
    std::string reason;
    for (const std::string& line : bridgeErrorLines(bridge)) {
        if (startsWith(line, "[CRASH]")) {
            reason = line;
            break;
        }
        if (startsWith(line, "[TarvoLoop]") && !startsWith(line, "[TarvoLoop] start "))
            reason = line;
    }
    const ChildExit& exit = bridge.exit;
    if (exit.crashed) {
        char how[40];
#ifdef _WIN32
        std::snprintf(how, sizeof how, "exception 0x%08x", static_cast<unsigned>(exit.signal));
#else
        std::snprintf(how, sizeof how, "signal %d", exit.signal);
#endif
        return std::string("bridge crashed (") + how + ")" + (reason.empty() ? "" : ": " + reason);
    }
    return "bridge exited with code " + std::to_string(exit.exitCode) + (reason.empty() ? "" : ": " + reason);
}

RenderEnd streamBlocks(EngineBlock& block, BridgeProcess& bridge, std::uint32_t blockSize, std::uint64_t count,
                       const std::function<void(std::uint64_t, float*, float*)>& fill,
                       const std::function<void(std::uint64_t, const float*, const float*)>& keep,
                       const StreamWatch& watch, std::string& error)
{
    std::vector<float> left(blockSize), right(blockSize);
    std::uint64_t sent = 0, received = 0;
    const std::int64_t heartbeatTimeout = std::int64_t{watch.heartbeatTimeoutMs} * 1000000;
    std::uint32_t lastHeartbeat = headerWord(block, HeaderWord::heartbeat);
    std::int64_t lastBeatSeen = steadyNanos();
    std::int64_t lastProgress = 0;
    while (received < count) {
        bool moved = false;
        while (sent < count && inputRoom(block) > 0) {
            fill(sent, left.data(), right.data());
            pushBlock(block, left.data(), right.data(), blockSize, false);
            ++sent;
            moved = true;
        }
        if (moved)
            wakeBridge(block);  // once, for all of them: one batch
        while (popBlock(block, left.data(), right.data(), blockSize)) {
            keep(received, left.data(), right.data());
            ++received;
            moved = true;
        }

        const std::int64_t now = steadyNanos();
        const std::uint32_t heartbeat = headerWord(block, HeaderWord::heartbeat);
        if (heartbeat != lastHeartbeat) {
            lastHeartbeat = heartbeat;
            lastBeatSeen = now;
        }
        if (watch.progress && now - lastProgress > 100'000'000) {
            lastProgress = now;
            watch.progress(received);
        }
        if (moved)
            continue;
        if (watch.stopRequested && watch.stopRequested()) {
            error = "interrupted";
            return RenderEnd::interrupted;
        }
        if (waitBridge(bridge, 0)) {
            error = describeBridgeEnd(bridge);
            return bridge.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed;
        }
        if (now - lastBeatSeen > heartbeatTimeout) {
            killBridge(bridge);
            error = "the bridge stopped its heartbeat for " + std::to_string(watch.heartbeatTimeoutMs / 1000) + " s";
            return RenderEnd::hung;
        }
        // Every input slot is taken: the next thing to happen is output. The
        // bridge wakes this wait the moment it has some (Linux).
        waitForOutput(block, 5);
    }
    return RenderEnd::done;
}

OfflineRender renderOffline(const OfflineOptions& options, const float* inLeft, const float* inRight,
                            std::uint64_t frames, std::vector<float>& outLeft, std::vector<float>& outRight)
{
    OfflineRender result;
    auto fail = [&](RenderEnd end, std::string error) {
        result.end = end;
        result.error = std::move(error);
        return result;
    };
    auto stopRequested = [&] { return options.stopRequested && options.stopRequested(); };

    BlockSetup setup;
    setup.sampleRate = options.sampleRate;
    setup.blockSize = options.blockSize;
    EngineBlock block;
    if (!createBlock(block, uniqueBlockName(options.blockPrefix), setup))
        return fail(RenderEnd::bridgeFailed, "cannot create a shared block");
    BridgeProcess bridge;
    if (!startBridge(bridge, options.bridgePath, bridgeArguments(options.jobPath, block.name, currentProcessId()),
                     options.onLine)) {
        removeBlock(block);
        return fail(RenderEnd::bridgeFailed, "cannot start the bridge " + options.bridgePath);
    }

    // From here every way out stops the bridge and removes the block.
    auto finish = [&](RenderEnd end, std::string error) {
        if (!bridge.finished) {
            requestStop(block);
            if (!waitBridge(bridge, options.stopTimeoutMs))
                killBridge(bridge);
        }
        removeBlock(block);
        result.exit = bridge.exit;
        for (const std::string& line : bridgeErrorLines(bridge))
            if (startsWith(line, "[CRASH]"))
                result.crashLine = line;
        if (end == RenderEnd::done && !(bridge.exit.exited && bridge.exit.exitCode == 0)) {
            end = bridge.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed;
            error = describeBridgeEnd(bridge);
        }
        if (end != RenderEnd::done)
            return fail(end, std::move(error));
        return result;
    };
    auto ended = [&] {
        return finish(bridge.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed, describeBridgeEnd(bridge));
    };

    // Ready, watching for a stop request and for a bridge that gave up.
    const std::int64_t readyDeadline = steadyNanos() + std::int64_t{options.readyTimeoutMs} * 1000000;
    while (headerWord(block, HeaderWord::ready) != 1) {
        if (stopRequested())
            return finish(RenderEnd::interrupted, "interrupted");
        if (waitBridge(bridge, 0))
            return ended();
        if (steadyNanos() > readyDeadline)
            return finish(RenderEnd::hung,
                          "the bridge did not get ready within " + std::to_string(options.readyTimeoutMs / 1000) + " s");
        sleepMilliseconds(2);
    }
    ReportCursor cursor;
    result.latencies = readFirstLatencies(block, cursor);
    for (const std::int32_t latency : result.latencies)
        result.latency += latency;
    if (!waitForReadyLine(bridge, options.stopTimeoutMs)) {
        if (waitBridge(bridge, 0))
            return ended();
        return finish(RenderEnd::hung, "the bridge did not say it was ready");
    }
    for (const std::string& line : bridgeErrorLines(bridge))
        result.noChain = result.noChain || startsWith(line, "[TarvoLoop] no fx_chain in job");
    result.chainProblems = chainProblemLines(bridgeErrorLines(bridge));
    // A mistyped path must not pass for a render through the chain.
    if (!result.chainProblems.empty() && !options.allowMissing)
        return finish(RenderEnd::chainFailed, "the chain did not load as the job asks (--allow-missing renders anyway)");
    result.latencyCompensated = options.compensateLatency && result.latency > 0;

    // The input, then silence for the latency and the tail; the first
    // `skip` frames of output (the latency) are dropped.
    const std::uint32_t blockSize = options.blockSize;
    const std::uint64_t skip = options.compensateLatency ? static_cast<std::uint64_t>(std::max<std::int64_t>(result.latency, 0)) : 0;
    const std::uint64_t wanted = frames + options.tailFrames;
    const std::uint64_t blocks = (skip + wanted + blockSize - 1) / blockSize;
    outLeft.assign(wanted, 0.0f);
    outRight.assign(wanted, 0.0f);
    auto fill = [&](std::uint64_t index, float* left, float* right) {
        const std::uint64_t start = index * blockSize;
        for (std::uint32_t i = 0; i < blockSize; ++i) {
            left[i] = start + i < frames ? inLeft[start + i] : 0.0f;
            right[i] = start + i < frames ? inRight[start + i] : 0.0f;
        }
    };
    auto keep = [&](std::uint64_t index, const float* left, const float* right) {
        const std::uint64_t start = index * blockSize;
        for (std::uint32_t i = 0; i < blockSize; ++i) {
            const std::uint64_t frame = start + i;
            if (frame < skip || frame - skip >= wanted)
                continue;
            outLeft[frame - skip] = left[i];
            outRight[frame - skip] = right[i];
        }
    };
    StreamWatch watch;
    watch.heartbeatTimeoutMs = options.heartbeatTimeoutMs;
    watch.stopRequested = options.stopRequested;
    const std::int64_t started = steadyNanos();
    if (options.onProgress)
        watch.progress = [&](std::uint64_t done) {
            options.onProgress(done * blockSize, blocks * blockSize, static_cast<double>(steadyNanos() - started) / 1e9);
        };
    std::string error;
    const RenderEnd streamed = streamBlocks(block, bridge, blockSize, blocks, fill, keep, watch, error);
    if (streamed != RenderEnd::done)
        return finish(streamed, error);
    result.seconds = static_cast<double>(steadyNanos() - started) / 1e9;
    result.framesOut = wanted;
    if (options.onProgress)
        options.onProgress(blocks * blockSize, blocks * blockSize, result.seconds);
    return finish(RenderEnd::done, {});
}

}  // namespace tarvo::client
