#include "scan_options.h"

#include <charconv>
#include <cmath>

namespace tarvo::scan {

namespace {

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
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= arguments.size()) {
                error = argument + " needs a value";
                return false;
            }
            out = arguments[++i];
            return true;
        };
        std::string text;
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--rescan") {
            options.rescan = true;
        } else if (argument == "--json") {
            if (!value(options.jsonPath))
                return false;
        } else if (argument == "--cache") {
            if (!value(options.cachePath))
                return false;
            if (options.cachePath.empty()) {
                error = "--cache needs a file";
                return false;
            }
        } else if (argument == "--jobs") {
            if (!value(text))
                return false;
            if (!readNumber(text, options.jobs) || options.jobs < 1 || options.jobs > 256) {
                error = "--jobs must be 1..256, not " + text;
                return false;
            }
        } else if (argument == "--timeout") {
            if (!value(text))
                return false;
            if (!readNumber(text, options.timeoutSeconds) || !std::isfinite(options.timeoutSeconds)
                || options.timeoutSeconds <= 0.0 || options.timeoutSeconds > 3600.0) {
                error = "--timeout must be more than 0 and at most 3600 seconds, not " + text;
                return false;
            }
        } else if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
            error = "unknown option " + argument;
            return false;
        } else {
            options.paths.push_back(argument);
        }
    }
    return true;
}

}  // namespace tarvo::scan
