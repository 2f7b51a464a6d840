/*
 * Turns the command line into a RenderOptions, or into one line saying what is wrong with it. A
 * table pairs each option with a function that checks and stores its value, while other arguments
 * are collected in order. Only after the whole line has been walked are those given their meaning,
 * because --out-dir and --midi, wherever they stand, decide whether a positional is an input or
 * the output.
 */
#include "render_options.h"

#include "option_table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tarvo::render {

namespace {

// Takes plain decimal digits only, and writes value only on success. The bounds given must fit 32
// bits, since the result is narrowed after the range check.
bool parseWhole(const char* text, unsigned long long low, unsigned long long high, std::uint32_t& value)
{
    // strtoull itself would skip leading blanks and accept a sign, wrapping -1 round to a huge
    // number. Asking for a digit first rules these out, and the empty text as well.
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this one.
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
    // end == text catches text with no number in it, and *end catches trailing characters, as in
    // 5s. strtod also reads nan, which would pass both range comparisons, hence the isfinite test.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < 0.0 || parsed > 3600.0)
        return false;
    value = parsed;
    return true;
}

// A whole number from `low` to `high` into `target`; else `said` and the value.
tools::OptionTaker wholeNumber(unsigned long long low, unsigned long long high, std::uint32_t& target, std::string said)
{
    // The target is captured by reference, so the options must outlive the returned function; said
    // is copied, as the parameter is gone by the time it is called.
    return [low, high, &target, said](const std::string& value, std::string& error) {
        if (parseWhole(value.c_str(), low, high, target))
            return true;
        error = said + value;
        return false;
    };
}

// Seconds from `least` to 3600 into `target`; else `said` and the value.
tools::OptionTaker seconds(double least, double& target, std::string said)
{
    return [least, &target, said](const std::string& value, std::string& error) {
        // The parser stores the value before least is compared: 0.05 for --hang-timeout reaches
        // the target and is then refused. The options are therefore meaningful only when parsing
        // succeeds.
        if (parseSeconds(value.c_str(), target) && target >= least)
            return true;
        error = said + value;
        return false;
    };
}

}  // namespace

bool parseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error)
{
    std::vector<std::string> positional;
    tools::OptionTable table;
    table.options = {
        {"--bridge", true, tools::storesText(options.bridgePath)},
        {"--sample-rate", true,
         wholeNumber(1, 1000000, options.sampleRate, "--sample-rate takes a whole number of Hz from 1 to 1000000, not ")},
        {"--block", true, wholeNumber(1, 256, options.blockSize, "--block takes a whole number of frames from 1 to 256, not ")},
        {"--tail", true,
         [&options, tail = seconds(0.0, options.tailSeconds, "--tail takes seconds from 0 to 3600, not ")](
             const std::string& value, std::string& error) {
             // Lets renderFile tell an explicit --tail 0 from no --tail at all, where a MIDI
             // render without audio input gets its longer default.
             options.tailGiven = true;
             return tail(value, error);
         }},
        {"--midi", true, tools::storesText(options.midiPath)},
        {"--warmup", true, seconds(0.0, options.warmupSeconds, "--warmup takes seconds from 0 to 3600, not ")},
        {"--hang-timeout", true, seconds(0.1, options.hangSeconds, "--hang-timeout takes seconds from 0.1 to 3600, not ")},
        {"--load-timeout", true, seconds(0.1, options.loadSeconds, "--load-timeout takes seconds from 0.1 to 3600, not ")},
#ifdef _WIN32
        {"--wine", false,
         [](const std::string&, std::string& why) {
             why = "--wine runs the Windows bridge under Wine on Linux; here the bridge is a Windows program already";
             return false;
         }},
#else
        {"--wine", false, tools::setsTrue(options.wine)},
#endif
        {"--no-latency-compensation", false,
         [&](const std::string&, std::string&) {
             options.compensateLatency = false;
             return true;
         }},
        {"--quiet", false, tools::setsTrue(options.quiet)},
        {"--verbose", false, tools::setsTrue(options.verbose)},
        {"--realtime", false, tools::setsTrue(options.realtime)},
        {"--allow-missing", false, tools::setsTrue(options.allowMissing)},
        {"--out-dir", true,
         [&](const std::string& value, std::string&) {
             options.outDir = value;
             options.batch = true;
             return true;
         }},
        {"--format", true,
         [&](const std::string& value, std::string& why) {
             options.format = value;
             if (options.format != "wav" && options.format != "flac" && options.format != "aiff" && options.format != "ogg") {
                 why = "--format takes wav, flac, aiff or ogg, not " + options.format;
                 return false;
             }
             return true;
         }},
        {"--jobs", true,
         [&](const std::string& value, std::string& why) {
             // The range starts at 1, so a --jobs that was given is never 0; the check for
             // batch-only options below relies on that.
             std::uint32_t jobs = 0;
             if (!parseWhole(value.c_str(), 1, 256, jobs)) {
                 why = "--jobs takes a whole number from 1 to 256, not " + value;
                 return false;
             }
             options.jobs = jobs;
             return true;
         }},
        {"--retries", true,
         [&](const std::string& value, std::string& why) {
             if (!parseWhole(value.c_str(), 0, 10, options.retries)) {
                 why = "--retries takes a whole number from 0 to 10, not " + value;
                 return false;
             }
             // 0 is a valid number of retries, so the value alone cannot show that the option was
             // given.
             options.retriesGiven = true;
             return true;
         }},
        {"--plan", false, tools::setsTrue(options.plan)},
        {"--scheduler", true, tools::storesText(options.scheduler)},
        {"--report", true, tools::storesText(options.reportPath)},
        {"--help", false, tools::setsTrue(options.help), true},
        {"-h", false, tools::setsTrue(options.help), true},
    };
    table.positional = [&](const std::string& argument, std::string&) {
        positional.push_back(argument);
        return true;
    };
    const tools::OptionWalk walk = tools::walkOptions(table, tools::argumentsOf(argc, argv), error);
    if (!tools::walkWentThrough(walk, error))
        return false;
    // Returns before any positional is checked or stored, so the paths are still unset here; main
    // therefore looks at help before it uses them.
    if (walk.end == tools::WalkEnd::ended)
        return true;
    if (options.batch && !options.midiPath.empty()) {
        error = "--midi renders one OUTPUT, not a batch";
        return false;
    }
    // In a batch the first positional is the job and all the rest are inputs: JOB.json a.wav b.wav
    // gives two inputs and no outputPath.
    if (options.batch) {
        if (positional.size() < 2) {
            error = "expected JOB.json and at least one INPUT";
            return false;
        }
        options.jobPath = positional[0];
        options.inputs.assign(positional.begin() + 1, positional.end());
        return true;
    }
    // These are refused rather than ignored without --out-dir. It also means that main hands over
    // to the cluster only for a batch.
    if (!options.format.empty() || options.jobs != 0 || !options.reportPath.empty() || options.retriesGiven
        || options.plan || !options.scheduler.empty()) {
        error = "--format, --jobs, --report, --retries, --plan and --scheduler go with --out-dir";
        return false;
    }
    // A MIDI render may have no audio input: JOB.json --midi SONG.mid OUTPUT.
    if (!options.midiPath.empty() && positional.size() == 2) {
        options.jobPath = positional[0];
        options.outputPath = positional[1];
        return true;
    }
    // Three positionals are also right with --midi: the song then plays along with an audio INPUT.
    // The message names both forms only when --midi was given.
    if (positional.size() != 3) {
        error = options.midiPath.empty() ? "expected JOB.json, INPUT and OUTPUT"
                                         : "expected JOB.json, OUTPUT and --midi SONG.mid, or JOB.json, INPUT and OUTPUT";
        return false;
    }
    options.jobPath = positional[0];
    options.inputPath = positional[1];
    options.outputPath = positional[2];
    return true;
}

}  // namespace tarvo::render
