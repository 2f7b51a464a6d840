#include "client/offline_render.h"
#include "client/bridge_lines.h"
#include "client/latency_map.h"
#include "client/render_changes.h"
#include "client/stream_blocks.h"

#include <algorithm>

namespace tarvo::client {

namespace {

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
    std::uint32_t lastHeartbeat = loadWord(block.mapping.view, HeaderWord::heartbeat);
    std::int64_t lastBeatSeen = steadyNanos();
    std::uint32_t lastOutWrite = loadWord(block.mapping.view, HeaderWord::outWrite);
    std::int64_t lastOutputSeen = lastBeatSeen;
    std::int64_t lastProgress = 0;
    for (;;) {
        if (received >= count) {
            const std::uint64_t wanted = watch.blocksWanted ? watch.blocksWanted(count) : count;
            if (wanted <= count)
                break;
            count = wanted;
        }
        bool moved = false;
        while (sent < count && inputRoom(block) > 0 && (sent == received || !watch.mayFill || watch.mayFill(sent))) {
            fill(sent, left.data(), right.data());
            pushBlock(block, left.data(), right.data(), blockSize, false);
            ++sent;
            moved = true;
        }
        if (moved)
            wakeBridge(block);  // once, for all of them: one batch
        // Only the blocks counted here are taken in this round: whatever
        // beforeOutput learnt was said before them.
        std::uint32_t ready = outputPending(block);
        if (watch.beforeOutput && ready > 0)
            watch.beforeOutput();
        for (; ready > 0 && popBlock(block, left.data(), right.data(), blockSize); --ready) {
            keep(received, left.data(), right.data());
            ++received;
            moved = true;
        }

        const std::int64_t now = steadyNanos();
        const std::uint32_t heartbeat = loadWord(block.mapping.view, HeaderWord::heartbeat);
        if (heartbeat != lastHeartbeat) {
            lastHeartbeat = heartbeat;
            lastBeatSeen = now;
        }
        // Output owed: blocks sent that are neither back nor waiting to be
        // taken. While there are some, the bridge must keep writing.
        const std::uint32_t outWrite = loadWord(block.mapping.view, HeaderWord::outWrite);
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
            error = "the bridge returned no audio for " + durationText(watch.hangTimeoutMs)
                + " while blocks were pending (a plug-in is stuck)";
            return RenderEnd::hung;
        }
        if (now - lastBeatSeen > heartbeatTimeout) {
            killBridge(bridge);
            error = "the bridge stopped its heartbeat for " + durationText(watch.heartbeatTimeoutMs);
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
    // Latency changes come as lines, on a reader thread; the render takes
    // them up in order (syncBridgeLines) before the output they concern.
    std::mutex shiftsMutex;
    std::vector<LatencyShift> shiftsSeen;
    sessionOptions.onLine = [&](const std::string& line) {
        if (const std::optional<LatencyShift> shift = lines::readLatencyShift(line)) {
            const std::lock_guard<std::mutex> lock(shiftsMutex);
            shiftsSeen.push_back(*shift);
        }
        if (options.onLine)
            options.onLine(line);
    };
    sessionOptions.stopRequested = options.stopRequested;
    sessionOptions.offline = !options.realtime;
    sessionOptions.control = !options.midi.empty() || !options.envelopes.empty();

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

    // The input, then silence for the latency and the tail; output frames
    // go where the latency map puts them (the first `latency` ones nowhere).
    const std::uint32_t blockSize = options.blockSize;
    const std::uint64_t wanted = frames + options.tailFrames;
    LatencyMap map = startLatencyMap(session.latencies);
    if (!options.compensateLatency)
        map.regimes.front().latency = 0;
    std::size_t shiftsTaken = 0;
    auto blocksFor = [&] {
        const std::uint64_t skip = static_cast<std::uint64_t>(std::max<std::int64_t>(latestLatency(map), 0));
        return (skip + wanted + blockSize - 1) / blockSize;
    };
    std::uint64_t blocks = blocksFor();
    // Every line the bridge wrote before an output block is in the pipe by
    // the time the block is: once they are read, the map knows every
    // restart that block may follow.
    auto takeShifts = [&] {
        syncBridgeLines(session.bridge, options.hangTimeoutMs);
        const std::lock_guard<std::mutex> lock(shiftsMutex);
        for (; shiftsTaken < shiftsSeen.size(); ++shiftsTaken) {
            const LatencyShift& shift = shiftsSeen[shiftsTaken];
            RenderedShift rendered{shift, 0, 0};
            if (options.compensateLatency) {
                const LostInput lost = followShift(map, shift);
                rendered.inputFrame = lost.end;
                rendered.lostFrames = lost.end - lost.first;
            } else {
                rendered.inputFrame = static_cast<std::int64_t>(shift.atFrame);
            }
            result.shifts.push_back(rendered);
        }
    };
    outLeft.assign(wanted, 0.0f);
    outRight.assign(wanted, 0.0f);
    // MIDI and envelope values for a block go to the control block just
    // before the block itself, in frame order (the caller's order at the
    // same frame).
    std::vector<ChangeAtFrame> changes;
    addMidiChanges(options.midi, changes);
    if (std::string envelopeError;
        !addEnvelopeChanges(session, options.envelopes, options.envelopeStep, wanted, options.hangTimeoutMs, changes, envelopeError))
        return finish(RenderEnd::bridgeFailed, envelopeError);
    orderChanges(changes);
    std::size_t changesSent = 0;
    // A block goes once its changes fit: the bridge frees their room as it
    // takes the blocks before.
    auto mayFill = [&](std::uint64_t index) {
        const std::uint64_t end = (index + 1) * blockSize;
        std::size_t due = 0;
        for (std::size_t k = changesSent; k < changes.size() && changes[k].frame < end; ++k)
            ++due;
        return due <= changeRoom(session.control);
    };
    auto fill = [&](std::uint64_t index, float* left, float* right) {
        const std::uint64_t start = index * blockSize;
        for (; changesSent < changes.size() && changes[changesSent].frame < start + blockSize; ++changesSent) {
            if (changes[changesSent].frame < start)
                continue;
            ParameterRecord record = changes[changesSent].record;
            record.block = static_cast<std::uint32_t>(index);
            record.frame = static_cast<std::uint32_t>(changes[changesSent].frame - start);
            sendChange(session.control, record);  // a full ring counts it as refused
        }
        for (std::uint32_t i = 0; i < blockSize; ++i) {
            left[i] = start + i < frames ? inLeft[start + i] : 0.0f;
            right[i] = start + i < frames ? inRight[start + i] : 0.0f;
        }
    };
    auto keep = [&](std::uint64_t index, const float* left, const float* right) {
        const std::uint64_t start = index * blockSize;
        for (std::uint32_t i = 0; i < blockSize; ++i) {
            const std::optional<std::int64_t> frame = inputFrameOf(map, start + i);
            if (!frame || static_cast<std::uint64_t>(*frame) >= wanted)
                continue;
            outLeft[static_cast<std::size_t>(*frame)] = left[i];
            outRight[static_cast<std::size_t>(*frame)] = right[i];
        }
    };
    StreamWatch watch;
    watch.heartbeatTimeoutMs = options.heartbeatTimeoutMs;
    watch.hangTimeoutMs = options.hangTimeoutMs;
    watch.stopRequested = options.stopRequested;
    watch.beforeOutput = takeShifts;
    if (!changes.empty())
        watch.mayFill = mayFill;
    // A plug-in whose latency grew needs that much more output at the end.
    watch.blocksWanted = [&](std::uint64_t) {
        takeShifts();
        blocks = std::max(blocks, blocksFor());
        return blocks;
    };
    const std::int64_t started = steadyNanos();
    if (options.onProgress)
        watch.progress = [&](std::uint64_t done) {
            options.onProgress(done * blockSize, blocks * blockSize, static_cast<double>(steadyNanos() - started) / 1e9);
        };
    std::string error;
    const RenderEnd streamed = streamBlocks(session.block, session.bridge, blockSize, blocks, fill, keep, watch, error);
    if (streamed != RenderEnd::done)
        return finish(streamed, error);
    // A change that found the ring full was never sent: the output is not
    // what was asked.
    if (const std::uint32_t refused = refusedChanges(session.control); refused > 0)
        return finish(RenderEnd::bridgeFailed,
                      std::to_string(refused) + " MIDI events or envelope values found the control block full and were "
                      "not sent (the plug-ins took them more slowly than they came): use a larger envelope step or "
                      "fewer envelopes");
    result.lateChanges = lateChanges(session.control);
    result.seconds = static_cast<double>(steadyNanos() - started) / 1e9;
    result.framesOut = wanted;
    if (options.onProgress)
        options.onProgress(blocks * blockSize, blocks * blockSize, result.seconds);
    return finish(RenderEnd::done, {});
}

std::string describeLateChanges(std::uint32_t late)
{
    return std::to_string(late) + " MIDI events or envelope values were heard after their frames: a slot was given "
        "more changes within four blocks than it can queue; a larger envelope step or fewer envelopes keeps them exact";
}

std::string describeShift(const RenderedShift& rendered, double sampleRate, bool compensated)
{
    const LatencyShift& shift = rendered.shift;
    char text[512];
    const double at = static_cast<double>(rendered.inputFrame) / sampleRate;
    if (!compensated) {
        std::snprintf(text, sizeof text,
                      "slot %zu's latency changed from %d to %d samples at %.3f s of the output: the output is not "
                      "compensated, so from there on it is %lld samples later",
                      shift.slot, shift.from, shift.to, at, static_cast<long long>(shift.to) - shift.from);
        return text;
    }
    std::snprintf(text, sizeof text,
                  "slot %zu's latency changed from %d to %d samples at %.3f s: the output after it is aligned to the "
                  "chain's new latency (%lld samples); the plug-in's restart lost the %lld samples before it, which are "
                  "silent",
                  shift.slot, shift.from, shift.to, at, static_cast<long long>(shift.chainLatency),
                  static_cast<long long>(rendered.lostFrames));
    return text;
}

}  // namespace tarvo::client
