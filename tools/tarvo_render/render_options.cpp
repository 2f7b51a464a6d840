#include "render_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarvo::render {

namespace {

bool parseWhole(const char* text, unsigned long long low, unsigned long long high, std::uint32_t& value)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

bool parseSeconds(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < 0.0 || parsed > 3600.0)
        return false;
    value = parsed;
    return true;
}

}  // namespace

bool parseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const bool hasValue = i + 1 < argc;
        auto needsValue = [&](const char* name) {
            if (!hasValue)
                error = std::string(name) + " needs a value";
            return hasValue;
        };
        if (std::strcmp(argument, "--bridge") == 0) {
            if (!needsValue("--bridge"))
                return false;
            options.bridgePath = argv[++i];
        } else if (std::strcmp(argument, "--sample-rate") == 0) {
            if (!needsValue("--sample-rate"))
                return false;
            if (!parseWhole(argv[++i], 1, 1000000, options.sampleRate)) {
                error = std::string("--sample-rate takes a whole number of Hz from 1 to 1000000, not ") + argv[i];
                return false;
            }
        } else if (std::strcmp(argument, "--block") == 0) {
            if (!needsValue("--block"))
                return false;
            if (!parseWhole(argv[++i], 1, 256, options.blockSize)) {
                error = std::string("--block takes a whole number of frames from 1 to 256, not ") + argv[i];
                return false;
            }
        } else if (std::strcmp(argument, "--tail") == 0) {
            if (!needsValue("--tail"))
                return false;
            if (!parseSeconds(argv[++i], options.tailSeconds)) {
                error = std::string("--tail takes seconds from 0 to 3600, not ") + argv[i];
                return false;
            }
        } else if (std::strcmp(argument, "--hang-timeout") == 0) {
            if (!needsValue("--hang-timeout"))
                return false;
            if (!parseSeconds(argv[++i], options.hangSeconds) || options.hangSeconds < 0.1) {
                error = std::string("--hang-timeout takes seconds from 0.1 to 3600, not ") + argv[i];
                return false;
            }
        } else if (std::strcmp(argument, "--load-timeout") == 0) {
            if (!needsValue("--load-timeout"))
                return false;
            if (!parseSeconds(argv[++i], options.loadSeconds) || options.loadSeconds < 0.1) {
                error = std::string("--load-timeout takes seconds from 0.1 to 3600, not ") + argv[i];
                return false;
            }
        } else if (std::strcmp(argument, "--wine") == 0) {
#ifdef _WIN32
            error = "--wine runs the Windows bridge under Wine on Linux; here the bridge is a Windows program already";
            return false;
#else
            options.wine = true;
#endif
        } else if (std::strcmp(argument, "--no-latency-compensation") == 0) {
            options.compensateLatency = false;
        } else if (std::strcmp(argument, "--quiet") == 0) {
            options.quiet = true;
        } else if (std::strcmp(argument, "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(argument, "--realtime") == 0) {
            options.realtime = true;
        } else if (std::strcmp(argument, "--allow-missing") == 0) {
            options.allowMissing = true;
        } else if (std::strcmp(argument, "--out-dir") == 0) {
            if (!needsValue("--out-dir"))
                return false;
            options.outDir = argv[++i];
            options.batch = true;
        } else if (std::strcmp(argument, "--format") == 0) {
            if (!needsValue("--format"))
                return false;
            options.format = argv[++i];
            if (options.format != "wav" && options.format != "flac" && options.format != "aiff" && options.format != "ogg") {
                error = "--format takes wav, flac, aiff or ogg, not " + options.format;
                return false;
            }
        } else if (std::strcmp(argument, "--jobs") == 0) {
            if (!needsValue("--jobs"))
                return false;
            std::uint32_t jobs = 0;
            if (!parseWhole(argv[++i], 1, 256, jobs)) {
                error = std::string("--jobs takes a whole number from 1 to 256, not ") + argv[i];
                return false;
            }
            options.jobs = jobs;
        } else if (std::strcmp(argument, "--retries") == 0) {
            if (!needsValue("--retries"))
                return false;
            if (!parseWhole(argv[++i], 0, 10, options.retries)) {
                error = std::string("--retries takes a whole number from 0 to 10, not ") + argv[i];
                return false;
            }
            options.retriesGiven = true;
        } else if (std::strcmp(argument, "--plan") == 0) {
            options.plan = true;
        } else if (std::strcmp(argument, "--scheduler") == 0) {
            if (!needsValue("--scheduler"))
                return false;
            options.scheduler = argv[++i];
        } else if (std::strcmp(argument, "--report") == 0) {
            if (!needsValue("--report"))
                return false;
            options.reportPath = argv[++i];
        } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            options.help = true;
            return true;
        } else if (argument[0] == '-' && argument[1] == '-') {
            error = std::string("unknown option ") + argument;
            return false;
        } else {
            positional.emplace_back(argument);
        }
    }
    if (options.batch) {
        if (positional.size() < 2) {
            error = "expected JOB.json and at least one INPUT";
            return false;
        }
        options.jobPath = positional[0];
        options.inputs.assign(positional.begin() + 1, positional.end());
        return true;
    }
    if (!options.format.empty() || options.jobs != 0 || !options.reportPath.empty() || options.retriesGiven
        || options.plan || !options.scheduler.empty()) {
        error = "--format, --jobs, --report, --retries, --plan and --scheduler go with --out-dir";
        return false;
    }
    if (positional.size() != 3) {
        error = "expected JOB.json, INPUT and OUTPUT";
        return false;
    }
    options.jobPath = positional[0];
    options.inputPath = positional[1];
    options.outputPath = positional[2];
    return true;
}

}  // namespace tarvo::render
