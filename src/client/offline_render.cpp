#include "client/offline_render.h"

#include <algorithm>

namespace tarvo::client {

namespace {

std::string duration(int milliseconds)
{
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
}

}  // namespace

RenderEnd streamBlocks(EngineBlock& block, BridgeProcess& bridge, std::uint32_t blockSize, std::uint64_t count,
                       const std::function<void(std::uint64_t, float*, float*)>& fill,
                       const std::function<void(std::uint64_t, const float*, const float*)>& keep,
                       const StreamWatch& watch, std::string& error)
{
    std::vector<float> left(blockSize), right(blockSize);
    std::uint64_t sent = 0, received = 0;
    const std::int64_t heartbeatTimeout = std::int64_t{watch.heartbeatTimeoutMs} * 1000000;
    const std::int64_t hangTimeout = std::int64_t{watch.hangTimeoutMs} * 1000000;
    std::uint32_t lastHeartbeat = headerWord(block, HeaderWord::heartbeat);
    std::int64_t lastBeatSeen = steadyNanos();
    std::uint32_t lastOutWrite = headerWord(block, HeaderWord::outWrite);
    std::int64_t lastOutputSeen = lastBeatSeen;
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
        // Output owed: blocks sent that are neither back nor waiting to be
        // taken. While there are some, the bridge must keep writing.
        const std::uint32_t outWrite = headerWord(block, HeaderWord::outWrite);
        if (outWrite != lastOutWrite || sent == received + outputPending(block)) {
            lastOutWrite = outWrite;
            lastOutputSeen = now;
        }
        if (watch.progress && now - lastProgress > 100'000'000) {
            lastProgress = now;
            watch.progress(received);
        }
        if (watch.stopRequested && watch.stopRequested()) {
            error = "interrupted";
            return RenderEnd::interrupted;
        }
        if (moved)
            continue;
        if (waitBridge(bridge, 0)) {
            error = describeBridgeEnd(bridge);
            return bridge.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed;
        }
        if (now - lastOutputSeen > hangTimeout) {
            killBridge(bridge);
            error = "the bridge returned no audio for " + duration(watch.hangTimeoutMs)
                + " while blocks were pending (a plug-in is stuck)";
            return RenderEnd::hung;
        }
        if (now - lastBeatSeen > heartbeatTimeout) {
            killBridge(bridge);
            error = "the bridge stopped its heartbeat for " + duration(watch.heartbeatTimeoutMs);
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
    SessionOptions sessionOptions;
    sessionOptions.bridgePath = options.bridgePath;
    sessionOptions.jobPath = options.jobPath;
    sessionOptions.blockPrefix = options.blockPrefix;
    sessionOptions.block.sampleRate = options.sampleRate;
    sessionOptions.block.blockSize = options.blockSize;
    sessionOptions.readyTimeoutMs = options.readyTimeoutMs;
    sessionOptions.onLine = options.onLine;
    sessionOptions.stopRequested = options.stopRequested;
    sessionOptions.offline = !options.realtime;

    // The session stops the bridge and removes the block on every way out,
    // an exception from a callback included.
    Session session;
    auto finish = [&](RenderEnd end, std::string error) {
        // Interrupted, the caller waits for nothing: a bridge that does not
        // stop at once (one stuck in a plug-in) is killed.
        if (bridgeRunning(session.bridge))
            closeSession(session, end == RenderEnd::interrupted ? interruptedStopMs : options.stopTimeoutMs);
        result.exit = session.bridge.exit;
        result.crashLine = crashLineOf(bridgeErrorLines(session.bridge));
        // A bridge that ended otherwise than asked spoils even a full render;
        // one reaped elsewhere in this process said nothing either way.
        const bool endedWell = (result.exit.exited && result.exit.exitCode == 0) || result.exit.unknown;
        if (end == RenderEnd::done && !endedWell) {
            end = result.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed;
            error = describeBridgeEnd(session.bridge);
        }
        result.end = end;
        result.error = std::move(error);
        return result;
    };

    const SessionOpened opened = openSession(session, sessionOptions);
    if (!opened)
        return finish(opened.end, opened.error);
    result.latencies = session.latencies;
    result.latency = session.latencies.total;
    result.noChain = session.noChain;
    result.chainProblems = session.chainProblems;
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
    watch.hangTimeoutMs = options.hangTimeoutMs;
    watch.stopRequested = options.stopRequested;
    const std::int64_t started = steadyNanos();
    if (options.onProgress)
        watch.progress = [&](std::uint64_t done) {
            options.onProgress(done * blockSize, blocks * blockSize, static_cast<double>(steadyNanos() - started) / 1e9);
        };
    std::string error;
    const RenderEnd streamed = streamBlocks(session.block, session.bridge, blockSize, blocks, fill, keep, watch, error);
    if (streamed != RenderEnd::done)
        return finish(streamed, error);
    result.seconds = static_cast<double>(steadyNanos() - started) / 1e9;
    result.framesOut = wanted;
    if (options.onProgress)
        options.onProgress(blocks * blockSize, blocks * blockSize, result.seconds);
    return finish(RenderEnd::done, {});
}

}  // namespace tarvo::client
