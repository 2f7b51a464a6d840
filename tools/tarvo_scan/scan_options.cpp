/*
 * Turns tarvo_scan's arguments into ScanOptions by way of a table of options that a shared walker
 * applies. Each entry stores its value straight into the caller's options, and those with limits
 * check it and give the reason for a refusal. After a failure the options may therefore be partly
 * filled or hold the refused value, and should not be used.
 */
#include "scan_options.h"

#include "option_table.h"

#include <charconv>
#include <cmath>

namespace tarvo::scan {

namespace {

// The whole text must be a number: "8x" stops at the x and is refused, as are an empty text, a
// leading space and a leading plus sign.
template <typename Number>
bool readNumber(const std::string& text, Number& value)
{
    const char* end = text.data() + text.size();
    const std::from_chars_result read = std::from_chars(text.data(), end, value);
    return read.ec == std::errc() && read.ptr == end;
}

}  // namespace

bool parseScanOptions(const std::vector<std::string>& arguments, ScanOptions& options, std::string& error)
{
    tools::OptionTable table;
    // --help does not end the walk: what follows it is still checked.
    table.options = {
        {"--help", false, tools::setsTrue(options.help)},
        {"-h", false, tools::setsTrue(options.help)},
        {"--rescan", false, tools::setsTrue(options.rescan)},
        {"--json", true, tools::storesText(options.jsonPath)},
        {"--cache", true,
         [&](const std::string& text, std::string& why) {
             options.cachePath = text;
             // An empty cachePath means the default cache, so an empty argument would otherwise be
             // silently taken as that.
             if (options.cachePath.empty()) {
                 why = "--cache needs a file";
                 return false;
             }
             return true;
         }},
        {"--jobs", true,
         [&](const std::string& text, std::string& why) {
             if (!readNumber(text, options.jobs) || options.jobs < 1 || options.jobs > 256) {
                 why = "--jobs must be 1..256, not " + text;
                 return false;
             }
             return true;
         }},
        {"--timeout", true,
         [&](const std::string& text, std::string& why) {
             // from_chars accepts "inf" and "nan". The finite check is needed for nan, since both
             // range comparisons are false for it and would let it through.
             if (!readNumber(text, options.timeoutSeconds) || !std::isfinite(options.timeoutSeconds)
                 || options.timeoutSeconds <= 0.0 || options.timeoutSeconds > 3600.0) {
                 why = "--timeout must be more than 0 and at most 3600 seconds, not " + text;
                 return false;
             }
             return true;
         }},
    };
    table.unknown = tools::UnknownOptions::anyDash;
    // Plain arguments are kept in the order given, and none is refused here; whether the path
    // exists is found out by the scan.
    table.positional = [&](const std::string& argument, std::string&) {
        options.paths.push_back(argument);
        return true;
    };
    const tools::OptionWalk walk = tools::walkOptions(table, arguments, error);
    // (--help does not end this walk: it only says what to print.)
    return tools::walkWentThrough(walk, error);
}

}  // namespace tarvo::scan
