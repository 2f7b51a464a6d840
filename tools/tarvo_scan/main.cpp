// tarvo_scan: what VST3 plug-ins are installed, what each one's parameters
// are called, and which ones crash or hang while loading. Each bundle is
// loaded in a child process of its own (this program, with --probe); a
// job's chain is described for tarvo_wrap the same way (--describe-job).
#include "scan/chain_probe.h"
#include "scan/plugin_probe.h"

#include "engine/juce_lifetime.h"
#include "install_places.h"
#include "client/wine_bridge.h"
#include "platform/engine_side.h"
#include "scan/scan_folders.h"
#include "scan/scan_runner.h"
#include "scan_options.h"
#include "scan_table.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tarvo::scan;

// "\r[####......] 3/12  NAME.vst3" on a terminal.
void showProgress(std::size_t done, std::size_t total, const std::string& bundle)
{
    constexpr int width = 24;
    // With 3 of 12 done, 24 * 3 / 12 fills 6 places. A total of zero draws a full bar instead of
    // dividing by zero. The caller must keep done within total, as the dots are width - filled
    // converted to an unsigned size.
    const int filled = total == 0 ? width : static_cast<int>(width * done / total);
    // Both separators are looked for, since a path may be written the Windows way; without one the
    // whole text is shown.
    const std::size_t slash = bundle.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    // The carriage return and the erase code clear the line first, so that a short name leaves no
    // remains of a longer one before it.
    std::fprintf(stderr, "\r\x1b[K[%s%s] %zu/%zu  %s", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(width - filled), '.').c_str(), done, total, name.c_str());
    std::fflush(stderr);
}

bool writeJson(const std::string& path, const std::string& json)
{
    if (path == "-") {
        std::fwrite(json.data(), 1, json.size(), stdout);
        // Buffered text may reach its destination only at the flush, so a write error can first
        // show here.
        return std::fflush(stdout) == 0;
    }
    return writeTextFileAtomically(path, json);
}

// tarvo_scan.exe of the Windows programs (see install_places.h), for
// Windows-only bundles.
std::string windowsProbePath(const std::string& self)
{
#ifdef _WIN32
    (void)self;
    return {};
#else
    (void)self;
    // An empty result means there is no Windows probe to use: either no programs folder was found
    // or it holds no tarvo_scan.exe.
    const std::string folder = tarvo::tools::windowsProgramsFolder();
    if (folder.empty() || !std::filesystem::is_regular_file(folder + "/tarvo_scan.exe"))
        return {};
    return folder + "/tarvo_scan.exe";
#endif
}

int scan(const std::vector<std::string>& arguments)
{
    ScanOptions options;
    std::string error;
    if (!parseScanOptions(arguments, options, error)) {
        std::fprintf(stderr, "tarvo_scan: %s\n%s\n", error.c_str(), scanUsage);
        return scanUsageError;
    }
    if (options.help) {
        std::printf("%s\n", scanUsage);
        return scanOk;
    }

    // Set up before the scan starts: an interrupt is then seen through stopRequested, and runScan
    // can return what it has so far to be printed below.
    tarvo::catchInterrupts();
    ScanRequest request;
    request.paths = options.paths;
    request.probeProgram = tarvo::currentExecutablePath();
    request.windowsProbeProgram = windowsProbePath(request.probeProgram);
    request.cachePath = options.cachePath.empty() ? defaultCachePath() : options.cachePath;
    request.jobs = options.jobs;
    request.timeoutSeconds = options.timeoutSeconds;
    request.rescan = options.rescan;
    request.stopRequested = [] { return tarvo::interruptRequested(); };
    const bool live = tarvo::standardErrorIsTerminal();
    if (live)
        request.onProgress = showProgress;
    // The probes are this same program started again, so without its own path nothing can be
    // scanned.
    if (request.probeProgram.empty()) {
        std::fprintf(stderr, "tarvo_scan: cannot find its own program file to start the probes\n");
        return scanFailures;
    }

    const ScanResult result = runScan(request);
    if (live)
        std::fprintf(stderr, "\r\x1b[K");

    // Output comes before the check for an interrupt, so a stopped scan still delivers its partial
    // results. A failed JSON write ends the run before the table is printed.
    if (!options.jsonPath.empty() && !writeJson(options.jsonPath, scanToJson(result.bundles))) {
        std::fprintf(stderr, "tarvo_scan: cannot write %s\n", options.jsonPath.c_str());
        return scanFailures;
    }
    // JSON on standard output replaces the table, as the two mixed would not parse.
    if (options.jsonPath != "-") {
        const std::string table = scanTable(result);
        std::fwrite(table.data(), 1, table.size(), stdout);
    }
    // An unwritten cache is only a warning: the results are already out, and the exit code does
    // not change.
    if (!result.cacheWritten)
        std::fprintf(stderr, "tarvo_scan: cannot write the cache %s\n", request.cachePath.c_str());
    // Checked before the failures, so an interrupted scan returns scanInterrupted even when some
    // bundles failed.
    if (result.stopped) {
        std::fprintf(stderr, "tarvo_scan: interrupted; the bundles scanned so far are listed and cached\n");
        return scanInterrupted;
    }
    for (const std::string& path : result.missing)
        std::fprintf(stderr, "tarvo_scan: %s does not exist (or is no bundle or folder)\n", path.c_str());
    // One missing path or one failed bundle is enough for scanFailures, however many others
    // loaded.
    bool anyFailed = !result.missing.empty();
    for (const BundleScan& bundle : result.bundles)
        anyFailed = anyFailed || !bundle.ok;
    return anyFailed ? scanFailures : scanOk;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The child modes need exactly two arguments; any other count goes to the ordinary option
    // parser.
    const bool probe = arguments.size() == 2 && arguments[0] == "--probe";
    if (probe || (arguments.size() == 2 && arguments[0] == "--describe-job")) {
        // The child: a plug-in's crash gets the crash line; whatever the
        // plug-ins leave running at unload is not waited for.
        tarvo::installCrashReporter();
        const int code = probe ? runProbe(arguments[1]) : runChainProbe(arguments[1]);
        // _Exit does not promise to flush the C streams, so both are flushed by hand; otherwise
        // the end of the child's output could be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    const int code = scan(arguments);
    // Reached only in the parent, since a child has already left through _Exit.
    tarvo::shutdownJuce();
    return code;
}
