#include "render_session.h"

#include "client/tarvo_client.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"

#include <algorithm>
#include <cstdio>
#include <cmath>

namespace tarvo::render {

namespace {

constexpr int readyTimeoutMs = 120000;   // loading a big chain can take a while
constexpr int stopTimeoutMs = 20000;
constexpr std::int64_t heartbeatTimeoutNanos = 5'000'000'000;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The bridge's own account of why it ended: its crash line, or its last
// [TarvoLoop] line.
std::string bridgeReason(client::BridgeProcess& bridge)
{
    std::string reason;
    for (const std::string& line : client::bridgeErrorLines(bridge)) {
        if (startsWith(line, "[CRASH]"))
            return line;
        if (startsWith(line, "[TarvoLoop]") && !startsWith(line, "[TarvoLoop] start "))
            reason = line;
    }
    return reason;
}

std::string describeEnd(client::BridgeProcess& bridge)
{
    const ChildExit& exit = bridge.exit;
    const std::string reason = bridgeReason(bridge);
    if (exit.crashed) {
#ifdef _WIN32
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(exit.signal));
        const std::string how = std::string("exception ") + code;
#else
        const std::string how = "signal " + std::to_string(exit.signal);
#endif
        return "bridge crashed (" + how + ")" + (reason.empty() ? "" : ": " + reason);
    }
    return "bridge exited with code " + std::to_string(exit.exitCode) + (reason.empty() ? "" : ": " + reason);
}

// The [TarvoEngine] lines of a chain that did not load as the job asks: a
// plug-in not found or not created, a preset refused, a chain text that is
// not JSON.
std::vector<std::string> chainProblemLines(client::BridgeProcess& bridge)
{
    std::vector<std::string> problems;
    for (const std::string& line : client::bridgeErrorLines(bridge)) {
        if (startsWith(line, "[TarvoEngine]")
            && (line.find(" no VST3 desc: ") != std::string::npos || line.find(" createInstance fail: ") != std::string::npos
                || line.find(" preset FAILED") != std::string::npos || line.find(" is not valid JSON") != std::string::npos))
            problems.push_back(line);
    }
    return problems;
}

int failedSlotCount(const std::vector<std::string>& problems)
{
    return static_cast<int>(std::count_if(problems.begin(), problems.end(), [](const std::string& line) {
        return line.find(" no VST3 desc: ") != std::string::npos || line.find(" createInstance fail: ") != std::string::npos;
    }));
}

// The bridge writes its ready line after everything the prepare said; once
// the line has come through the pipe, so has all of that.
bool waitForReadyLine(client::BridgeProcess& bridge, int timeoutMs)
{
    const std::int64_t deadline = steadyNanos() + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
        for (const std::string& line : client::bridgeErrorLines(bridge))
            if (line == "[TarvoLoop] ready")
                return true;
        if (steadyNanos() > deadline || client::waitBridge(bridge, 0))
            return false;
        sleepMilliseconds(1);
    }
}

struct Streaming {
    const StereoAudio& input;
    StereoAudio& output;
    std::uint32_t blockSize;
    std::uint64_t skip;         // leading output frames dropped (the latency)
    std::uint64_t wanted;       // output frames kept
    std::uint64_t blocksToSend;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::vector<float> left, right;
};

void fillInputBlock(Streaming& s)
{
    std::fill(s.left.begin(), s.left.end(), 0.0f);
    std::fill(s.right.begin(), s.right.end(), 0.0f);
    const std::uint64_t start = s.sent * s.blockSize;
    const std::uint64_t have = s.input.left.size();
    for (std::uint32_t i = 0; i < s.blockSize && start + i < have; ++i) {
        s.left[i] = s.input.left[start + i];
        s.right[i] = s.input.right[start + i];
    }
}

void keepOutputBlock(Streaming& s)
{
    const std::uint64_t start = s.received * s.blockSize;
    for (std::uint32_t i = 0; i < s.blockSize; ++i) {
        const std::uint64_t frame = start + i;
        if (frame < s.skip || frame - s.skip >= s.wanted)
            continue;
        s.output.left[frame - s.skip] = s.left[i];
        s.output.right[frame - s.skip] = s.right[i];
    }
}

}  // namespace

int loadableSlotCount(const std::string& jobPath)
{
    const JobSettings job = loadJobSettings(readJobText(jobPath));
    int count = 0;
    for (const ChainSlot& slot : parseChainSlots(job.chainText)) {
        if (!slot.bypass && (slot.kind == "vst3" || slot.kind == "vst") && !slot.path.empty())
            ++count;
    }
    return count;
}

RenderReport renderThroughBridge(const RenderOptions& options, const std::string& bridgePath,
                                 const StereoAudio& input, StereoAudio& output, const RenderHooks& hooks)
{
    RenderReport report;
    auto fail = [&](int code, std::string error) {
        report.exitCode = code;
        report.error = std::move(error);
        return report;
    };

    client::BlockSetup setup;
    setup.sampleRate = options.sampleRate != 0 ? options.sampleRate
                                               : static_cast<std::uint32_t>(std::lround(input.sampleRate));
    setup.blockSize = options.blockSize;

    client::EngineBlock block;
    if (!client::createBlock(block, client::uniqueBlockName("tarvo_render"), setup))
        return fail(renderBridgeError, "cannot create a shared block");

    client::BridgeProcess bridge;
    if (!client::startBridge(bridge, bridgePath,
                             client::bridgeArguments(options.jobPath, block.name, currentProcessId()),
                             hooks.bridgeLine)) {
        client::removeBlock(block);
        return fail(renderBridgeError, "cannot start the bridge " + bridgePath);
    }
    // From here every way out stops the bridge and removes the block.
    auto finish = [&](int code, std::string error) {
        if (!bridge.finished) {
            client::requestStop(block);
            if (!client::waitBridge(bridge, stopTimeoutMs))
                client::killBridge(bridge);
        }
        client::removeBlock(block);
        if (code != renderOk)
            return fail(code, std::move(error));
        if (!(bridge.exit.exited && bridge.exit.exitCode == 0))
            return fail(renderBridgeError, describeEnd(bridge));
        return report;
    };

    // Wait for ready, watching for Ctrl-C and for a bridge that gave up.
    const std::int64_t readyDeadline = steadyNanos() + std::int64_t{readyTimeoutMs} * 1000000;
    while (client::headerWord(block, HeaderWord::ready) != 1) {
        if (interruptRequested())
            return finish(renderInterrupted, "interrupted");
        if (client::waitBridge(bridge, 0))
            return finish(renderBridgeError, describeEnd(bridge));
        if (steadyNanos() > readyDeadline)
            return finish(renderBridgeError, "the bridge did not get ready within " + std::to_string(readyTimeoutMs / 1000) + " s");
        sleepMilliseconds(2);
    }

    client::ReportCursor cursor;
    ReportEntry entry;
    while (client::nextReport(block, cursor, entry)) {
        if (entry.code >= 0)
            report.latency += entry.value;
    }
    if (!waitForReadyLine(bridge, stopTimeoutMs))
        return finish(renderBridgeError, client::waitBridge(bridge, 0) ? describeEnd(bridge) : "the bridge did not say it was ready");
    for (const std::string& line : client::bridgeErrorLines(bridge))
        report.noChain = report.noChain || startsWith(line, "[TarvoLoop] no fx_chain in job");
    report.chainProblems = chainProblemLines(bridge);
    report.pluginsLoaded = std::max(0, loadableSlotCount(options.jobPath) - failedSlotCount(report.chainProblems));
    // A mistyped path must not pass for a render through the chain.
    if (!report.chainProblems.empty() && !options.allowMissing)
        return finish(renderChainError, "the chain did not load as the job asks (--allow-missing renders anyway)");
    report.latencyCompensated = options.compensateLatency && report.latency > 0;

    const std::uint64_t inputFrames = input.left.size();
    const auto tailFrames = static_cast<std::uint64_t>(std::llround(options.tailSeconds * input.sampleRate));
    Streaming s{input, output, setup.blockSize, 0, inputFrames + tailFrames, 0, 0, 0, {}, {}};
    s.skip = options.compensateLatency ? static_cast<std::uint64_t>(std::max<std::int64_t>(report.latency, 0)) : 0;
    s.blocksToSend = (s.skip + s.wanted + setup.blockSize - 1) / setup.blockSize;
    s.left.assign(setup.blockSize, 0.0f);
    s.right.assign(setup.blockSize, 0.0f);
    output.sampleRate = input.sampleRate;
    output.left.assign(s.wanted, 0.0f);
    output.right.assign(s.wanted, 0.0f);

    const std::int64_t started = steadyNanos();
    std::uint32_t lastHeartbeat = client::headerWord(block, HeaderWord::heartbeat);
    std::int64_t lastBeatSeen = started;
    std::int64_t lastProgress = 0;
    while (s.received < s.blocksToSend) {
        bool moved = false;
        while (s.sent < s.blocksToSend && client::inputRoom(block) > 0) {
            fillInputBlock(s);
            client::pushBlock(block, s.left.data(), s.right.data(), s.blockSize, false);
            ++s.sent;
            moved = true;
        }
        if (moved)
            client::wakeBridge(block);  // once, for all of them: one batch
        while (client::popBlock(block, s.left.data(), s.right.data(), s.blockSize)) {
            keepOutputBlock(s);
            ++s.received;
            moved = true;
        }

        const std::int64_t now = steadyNanos();
        const std::uint32_t heartbeat = client::headerWord(block, HeaderWord::heartbeat);
        if (heartbeat != lastHeartbeat) {
            lastHeartbeat = heartbeat;
            lastBeatSeen = now;
        }
        if (hooks.progress && now - lastProgress > 100'000'000) {
            lastProgress = now;
            hooks.progress(s.received * s.blockSize, s.blocksToSend * s.blockSize, static_cast<double>(now - started) / 1e9);
        }
        if (moved)
            continue;
        if (interruptRequested())
            return finish(renderInterrupted, "interrupted");
        if (client::waitBridge(bridge, 0))
            return finish(renderBridgeError, describeEnd(bridge));
        if (now - lastBeatSeen > heartbeatTimeoutNanos) {
            client::killBridge(bridge);
            return finish(renderBridgeError, "the bridge stopped its heartbeat for 5 s");
        }
        // Every input slot is taken: the next thing to happen is output. The
        // bridge wakes this wait the moment it has some (Linux).
        client::waitForOutput(block, 5);
    }
    report.seconds = static_cast<double>(steadyNanos() - started) / 1e9;
    report.framesOut = s.wanted;
    if (hooks.progress)
        hooks.progress(s.blocksToSend * s.blockSize, s.blocksToSend * s.blockSize, report.seconds);
    return finish(renderOk, {});
}

}  // namespace tarvo::render
