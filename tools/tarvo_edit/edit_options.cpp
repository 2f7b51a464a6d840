#include "edit_options.h"

#include "port_pair.h"

#include <charconv>
#include <cstring>

namespace tarvo::edit {

namespace {

bool wholeNumber(const char* text, long long low, long long high, long long& value)
{
    const char* end = text + std::strlen(text);
    const std::from_chars_result read = std::from_chars(text, end, value);
    return read.ec == std::errc() && read.ptr == end && value >= low && value <= high;
}

using tools::portPair;

}  // namespace

bool parseEditCommandLine(int argc, const char* const* argv, EditCommandLine& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return true;
        }
        if (argument.rfind("--", 0) != 0) {
            if (!options.jobPath.empty()) {
                error = "one job at a time: " + argument;
                return false;
            }
            options.jobPath = argument;
            continue;
        }
        if (i + 1 >= argc) {
            error = argument + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        long long number = 0;
        if (argument == "--slot") {
            if (!wholeNumber(value.c_str(), 0, 1 << 20, number)) {
                error = "--slot takes a slot number (0 for the first), not " + value;
                return false;
            }
            options.slot = static_cast<std::size_t>(number);
        } else if (argument == "--listen") {
            options.listen = value;
        } else if (argument == "--in" || argument == "--out") {
            if (!portPair(value, argument == "--in" ? options.inPorts : options.outPorts)) {
                error = argument + " takes two JACK ports, PORT,PORT, not " + value;
                return false;
            }
        } else if (argument == "--name") {
            options.name = value;
        } else if (argument == "--timeout") {
            if (!wholeNumber(value.c_str(), 1, 3600, number)) {
                error = "--timeout takes seconds, 1 to 3600, not " + value;
                return false;
            }
            options.timeoutSeconds = static_cast<int>(number);
        } else {
            error = "unknown option " + argument;
            return false;
        }
    }
    if (options.jobPath.empty()) {
        error = "no job file";
        return false;
    }
    if (!options.inPorts.empty() && options.listen != "jack") {
        error = "--in belongs to --listen jack";
        return false;
    }
    return true;
}

}  // namespace tarvo::edit
