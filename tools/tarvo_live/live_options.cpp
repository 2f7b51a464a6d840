#include "live_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo::live {

namespace {

// "A,B" → {A, B}; false unless exactly two names, neither empty.
bool portPair(const std::string& text, std::vector<std::string>& ports)
{
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == text.size() || text.find(',', comma + 1) != std::string::npos)
        return false;
    ports = {text.substr(0, comma), text.substr(comma + 1)};
    return true;
}

}  // namespace

bool parseLiveCommandLine(int argc, const char* const* argv, LiveCommandLine& options, std::string& error)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = argument + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string text;
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return true;
        } else if (argument == "--name") {
            if (!value(options.name))
                return false;
            if (options.name.empty()) {
                error = "--name takes a client name";
                return false;
            }
        } else if (argument == "--in" || argument == "--out") {
            if (!value(text))
                return false;
            if (!portPair(text, argument == "--in" ? options.inPorts : options.outPorts)) {
                error = argument + " takes two ports, PORT,PORT, not " + text;
                return false;
            }
        } else if (argument == "--mode") {
            if (!value(text))
                return false;
            if (text == "sync")
                options.mode = client::LiveMode::synchronous;
            else if (text == "pipelined")
                options.mode = client::LiveMode::pipelined;
            else {
                error = "--mode takes sync or pipelined, not " + text;
                return false;
            }
        } else if (argument == "--deadline-us") {
            if (!value(text))
                return false;
            char* end = nullptr;
            errno = 0;
            const long long parsed = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || parsed < 1 || parsed > 1000000) {
                error = "--deadline-us takes microseconds from 1 to 1000000, not " + text;
                return false;
            }
            options.deadlineMicros = parsed;
        } else if (argument == "--fallback") {
            if (!value(text))
                return false;
            if (text == "dry")
                options.fallback = client::LiveFallback::dry;
            else if (text == "silence")
                options.fallback = client::LiveFallback::silence;
            else {
                error = "--fallback takes dry or silence, not " + text;
                return false;
            }
        } else if (argument == "--bridge") {
            if (!value(options.bridgePath))
                return false;
        } else if (argument.rfind("--", 0) == 0) {
            error = "unknown option " + argument;
            return false;
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 1) {
        error = "expected one JOB.json";
        return false;
    }
    options.jobPath = positional[0];
    return true;
}

}  // namespace tarvo::live
