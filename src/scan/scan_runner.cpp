#include "scan/scan_runner.h"

#include "client/bridge_lines.h"
#include "client/bridge_process.h"
#include "client/wine_bridge.h"
#include "scan/scan_folders.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarvo::scan {

namespace {

// Markers on lines of their own. Windows' text-mode standard output turns
// each "\n" into "\r\n", so the reader looks for the marker words alone.
constexpr std::string_view answerBegins = "@@tarvo-scan-answer@@";
constexpr std::string_view answerEnds = "@@tarvo-scan-end@@";

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The probe's own one-line reason ("tarvo_scan: ..."), if it gave one.
std::string probeReason(const std::vector<std::string>& lines)
{
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->rfind("tarvo_scan: ", 0) == 0)
            return line->substr(12);
    return {};
}

// What a probe child gave: its answer, or why there is none.
struct ProbeOutcome {
    std::optional<std::string> answer;  // the JSON between the markers
    std::string reason;                 // when there is none
    bool tellsOfItsInput = true;        // false: the probe could not be started at all
    std::vector<std::string> lines;     // what it wrote on standard error
};

ProbeOutcome runProbeChild(const std::string& program, const std::vector<std::string>& arguments,
                           double timeoutSeconds, const std::function<bool()>& stopRequested, bool underWine)
{
    ProbeOutcome outcome;
    client::BridgeProcess probe;
    if (!client::startBridge(probe, program, arguments)) {
        const std::vector<std::string> lines = client::bridgeErrorLines(probe);
        outcome.reason = "the scanner could not start " + program + (lines.empty() ? "" : ": " + lines.back());
        outcome.tellsOfItsInput = false;
        return outcome;
    }
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutSeconds * 1e9);
    bool ended = false;
    while (!(ended = client::waitBridge(probe, 50))) {
        if (steadyNanos() > deadline || (stopRequested && stopRequested()))
            break;
    }
    if (!ended) {
        client::killBridge(probe);
        outcome.reason = stopRequested && stopRequested()
                             ? "scan interrupted"
                             : "timed out after " + secondsText(timeoutSeconds) + " s while loading";
        return outcome;
    }
    outcome.lines = client::bridgeErrorLines(probe);
    outcome.answer = probeAnswer(client::bridgeOutput(probe));
    if (outcome.answer)
        return outcome;
    const std::vector<std::string>& lines = outcome.lines;
    const ChildExit& exit = probe.exit;
    if (exit.exited) {
        // The Wine launcher could not start the Windows probe: Wine's fault, not the bundle's.
        for (const std::string& line : lines)
            if (underWine && lines::isWineStartFailure(line)) {
                outcome.reason = "the scanner could not start " + program + ": " + line;
                outcome.tellsOfItsInput = false;
                return outcome;
            }
        const std::string said = probeReason(lines);
        outcome.reason = !said.empty() ? said : "the probe exited with code " + std::to_string(exit.exitCode);
        return outcome;
    }
    const std::string crashLine = client::crashLineOf(lines);
    outcome.reason = "crashed while loading (" + (exit.unknown ? std::string("exit status lost") : client::crashKind(exit)) + ")"
                     + (crashLine.empty() ? "" : ": " + crashLine);
    return outcome;
}

// Fills in what loading the bundle in a probe gave. False when the outcome
// says nothing of the bundle (the probe could not be started at all), so that
// it is not cached as the bundle's.
bool probeBundle(const ScanRequest& request, BundleScan& bundle)
{
    const bool underWine = !request.windowsProbeProgram.empty() && client::bundleIsWindowsOnly(bundle.path);
    const std::string& program = underWine ? request.windowsProbeProgram : request.probeProgram;
    ProbeOutcome outcome =
        runProbeChild(program, {"--probe", bundle.path}, request.timeoutSeconds, request.stopRequested, underWine);
    if (outcome.answer) {
        if (std::optional<std::vector<PluginInfo>> plugins = pluginsFromJson(*outcome.answer)) {
            bundle.plugins = std::move(*plugins);
            // A Windows probe names the bundle by its Z: path; a job names it by ours.
            for (PluginInfo& plugin : bundle.plugins)
                plugin.path = bundle.path;
            bundle.ok = true;
            return true;
        }
        outcome.reason = "the probe's answer could not be read";
    }
    bundle.reason = outcome.reason;
    return outcome.tellsOfItsInput;
}

std::map<std::string, BundleScan> loadCache(const std::string& path)
{
    std::map<std::string, BundleScan> cache;
    if (path.empty())
        return cache;
    if (const std::optional<std::string> text = readTextFile(path))
        for (BundleScan& bundle : cacheFromJson(*text))
            cache[bundle.path] = std::move(bundle);
    return cache;
}

}  // namespace

std::optional<wrap::ChainDescription> describeChainInChild(const std::string& program, const std::string& jobPath,
                                                          double timeoutSeconds, std::string& reason)
{
    const ProbeOutcome outcome =
        runProbeChild(program, {"--describe-job", jobPath}, timeoutSeconds, nullptr, client::runsUnderWine(program));
    if (outcome.answer) {
        if (std::optional<wrap::ChainDescription> chain = wrap::chainFromJson(*outcome.answer))
            return chain;
        reason = "the probe's answer could not be read";
        return std::nullopt;
    }
    // A slot that did not load: the engine said why (its line of a plug-in
    // that failed, rather than one of a setting it refused), before the
    // probe's own line. A crash or a hang says so itself.
    reason = outcome.reason;
    if (!outcome.tellsOfItsInput || reason.rfind("crashed", 0) == 0 || reason.rfind("timed out", 0) == 0)
        return std::nullopt;
    std::string engineLine;
    for (const std::string& line : outcome.lines)
        if (line.rfind("[TarvoEngine] ", 0) == 0 && (engineLine.empty() || line.find(" fail") != std::string::npos))
            engineLine = line;
    if (!engineLine.empty() && reason.find("did not load") != std::string::npos)
        reason = engineLine;
    return std::nullopt;
}

std::string wrapProbeAnswer(const std::string& json)
{
    return "\n" + std::string(answerBegins) + "\n" + json + "\n" + std::string(answerEnds) + "\n";
}

std::optional<std::string> probeAnswer(const std::string& output)
{
    const std::size_t begin = output.find(answerBegins);
    if (begin == std::string::npos)
        return std::nullopt;
    const std::size_t from = begin + answerBegins.size();
    const std::size_t end = output.find(answerEnds, from);
    if (end == std::string::npos)
        return std::nullopt;
    return output.substr(from, end - from);  // JSON: the line ends around it are white space
}

ScanResult runScan(const ScanRequest& request)
{
    ScanResult result;
    const BundleList found = findBundles(request.paths.empty() ? standardFolders() : request.paths);
    result.missing = found.missing;
    std::map<std::string, BundleScan> cache = loadCache(request.cachePath);

    result.bundles.resize(found.bundles.size());
    std::vector<char> scanned(found.bundles.size(), 0);  // (not vector<bool>: workers write apart)
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;
    std::mutex progressMutex;

    auto work = [&] {
        for (std::size_t i = next++; i < found.bundles.size(); i = next++) {
            if (request.stopRequested && request.stopRequested())
                return;
            BundleScan& bundle = result.bundles[i];
            bundle.path = found.bundles[i];
            const std::optional<Fingerprint> fingerprint = fingerprintOf(bundle.path);
            if (fingerprint) {
                bundle.size = fingerprint->size;
                bundle.modified = fingerprint->modified;
            }
            const auto cached = cache.find(bundle.path);  // read only while workers run
            if (!request.rescan && fingerprint && cached != cache.end() && cached->second.size == bundle.size
                && cached->second.modified == bundle.modified) {
                bundle = cached->second;
                bundle.fromCache = true;
            } else {
                bool theBundles = false;
                try {
                    theBundles = probeBundle(request, bundle);
                } catch (const std::exception& error) {
                    bundle.ok = false;
                    bundle.reason = std::string("the scanner failed: ") + error.what();
                }
                if (bundle.reason == "scan interrupted")
                    return;
                // Each worker writes its own entries only.
                scanned[i] = theBundles ? 1 : 0;
            }
            const std::lock_guard<std::mutex> lock(progressMutex);
            ++done;
            if (request.onProgress)
                request.onProgress(done, found.bundles.size(), bundle.path);
        }
    };
    {
        const int workers = std::clamp<int>(request.jobs, 1, static_cast<int>(std::max<std::size_t>(found.bundles.size(), 1)));
        std::vector<std::jthread> threads;  // joined when the block ends, whatever happens
        for (int w = 1; w < workers; ++w)
            threads.emplace_back(work);
        work();
    }

    // What this run did not finish is left out of the answer; the cache
    // keeps every other entry it had.
    std::vector<BundleScan> finished;
    for (std::size_t i = 0; i < result.bundles.size(); ++i) {
        const BundleScan& bundle = result.bundles[i];
        if (bundle.path.empty() || (!bundle.ok && !bundle.fromCache && bundle.reason == "scan interrupted")) {
            result.stopped = true;
            continue;
        }
        if (scanned[i])
            cache[bundle.path] = bundle;
        finished.push_back(bundle);
    }
    result.bundles = std::move(finished);

    if (!request.cachePath.empty()) {
        std::vector<BundleScan> entries;
        for (auto& [path, bundle] : cache) {
            bundle.fromCache = false;
            entries.push_back(bundle);
        }
        result.cacheWritten = writeTextFileAtomically(request.cachePath, cacheToJson(entries));
    }
    return result;
}

}  // namespace tarvo::scan
