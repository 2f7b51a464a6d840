#include "live_options.h"

#include "port_pair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tarvo::live {

namespace {

using tools::portPair;

// "dir/drums.json" → "drums".
std::string stemOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name.empty() ? "track" : name;
}

}  // namespace

std::string clientName(const LiveCommandLine& command)
{
    return command.tracks.size() == 1 ? command.tracks[0].name : "tarvo_live";
}

namespace {

// Gives every track its name and ports; false when more names or port pairs
// than jobs were given.
bool assignTracks(LiveCommandLine& options, const std::vector<std::string>& jobs, const std::vector<std::string>& names,
                  const std::vector<std::vector<std::string>>& ins, const std::vector<std::vector<std::string>>& outs,
                  std::string& error)
{
    if (names.size() > jobs.size() || ins.size() > jobs.size() || outs.size() > jobs.size()) {
        error = "more --name, --in or --out than jobs";
        return false;
    }
    std::set<std::string> taken;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        LiveTrack track;
        track.jobPath = jobs[k];
        if (k < names.size())
            track.name = names[k];
        else if (jobs.size() == 1)
            track.name = "tarvo_live";
        else
            track.name = stemOf(jobs[k]);
        const std::string base = track.name;
        for (int n = 2; !taken.insert(track.name).second; ++n)
            track.name = base + "_" + std::to_string(n);
        if (k < ins.size())
            track.inPorts = ins[k];
        if (k < outs.size())
            track.outPorts = outs[k];
        options.tracks.push_back(track);
    }
    return true;
}

}  // namespace

bool parseLiveCommandLine(int argc, const char* const* argv, LiveCommandLine& options, std::string& error)
{
    std::vector<std::string> positional, names;
    std::vector<std::vector<std::string>> ins, outs;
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
            if (!value(text))
                return false;
            if (text.empty()) {
                error = "--name takes a name";
                return false;
            }
            names.push_back(text);
        } else if (argument == "--in" || argument == "--out") {
            if (!value(text))
                return false;
            std::vector<std::string> pair;
            if (!portPair(text, pair)) {
                error = argument + " takes two ports, PORT,PORT, not " + text;
                return false;
            }
            (argument == "--in" ? ins : outs).push_back(pair);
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
        } else if (argument == "--isolation") {
            if (!value(text))
                return false;
            if (!client::parseIsolation(text, options.isolation)) {
                error = "--isolation takes individually, by-plugin, together or a number of chains per bridge (1..256), not " +
                        text;
                return false;
            }
        } else if (argument == "--midi") {
            if (!value(options.midiPort))
                return false;
        } else if (argument == "--map") {
            if (!value(text))
                return false;
            MidiMapping mapping;
            if (!parseMidiMapping(text, mapping, error))
                return false;
            options.maps.push_back(mapping);
        } else if (argument.rfind("--", 0) == 0) {
            error = "unknown option " + argument;
            return false;
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.empty()) {
        error = "expected a JOB.json";
        return false;
    }
    return assignTracks(options, positional, names, ins, outs, error);
}

}  // namespace tarvo::live
