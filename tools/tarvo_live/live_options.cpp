/*
 * Turns the command line into a LiveCommandLine. walkOptions goes through the arguments with a
 * table whose takers check a value and store it, or refuse it with a reason. Jobs, names and port
 * pairs are first gathered in separate lists, and assignTracks matches them by position once the
 * walk is over, so it does not matter how they are interleaved. For JSON jobs a.json and b.json
 * with a single --name x, the tracks are called x and b.
 */
#include "live_options.h"

#include "option_table.h"
#include "port_pair.h"

#include <cerrno>
#include <cstdlib>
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
    // Only the last extension goes, so "a.b.json" gives "a.b", and a name that starts with its
    // only dot, such as ".json", stays whole. A path that ends in a slash leaves nothing and
    // becomes "track".
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name.empty() ? "track" : name;
}

}  // namespace

std::string clientName(const LiveCommandLine& command)
{
    // Without any track, as when the parse ended early, this also gives "tarvo_live" and does not
    // touch tracks[0].
    return command.tracks.size() == 1 ? command.tracks[0].name : "tarvo_live";
}

namespace {

// Gives every track its name and ports; false when more names or port pairs
// than jobs were given.
bool assignTracks(LiveCommandLine& options, const std::vector<std::string>& jobs, const std::vector<std::string>& names,
                  const std::vector<std::vector<std::string>>& ins, const std::vector<std::vector<std::string>>& outs,
                  std::string& error)
{
    // Fewer than the jobs is fine: the later tracks then get a default name and no ports from
    // here.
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
        // insert reports false for a name already taken, so the loop counts up until one is free:
        // three jobs called drums become drums, drums_2 and drums_3. Names given with --name are
        // made distinct in the same way.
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
    // --in and --out: a pair of ports for the next track without one.
    auto portsInto = [](const std::string& option, std::vector<std::vector<std::string>>& pairs) -> tools::OptionTaker {
        // The option's name is copied because the taker outlives this call; the list is held by
        // reference, so it must live until the walk is done.
        return [option, &pairs](const std::string& text, std::string& why) {
            std::vector<std::string> pair;
            if (!portPair(text, pair)) {
                why = option + " takes two ports, PORT,PORT, not " + text;
                return false;
            }
            pairs.push_back(pair);
            return true;
        };
    };
    tools::OptionTable table;
    table.options = {
        {"--help", false, tools::setsTrue(options.help), true},
        {"-h", false, tools::setsTrue(options.help), true},
        {"--name", true,
         [&](const std::string& text, std::string& why) {
             // With a single job this name is also what clientName returns, so an empty one is
             // refused here.
             if (text.empty()) {
                 why = "--name takes a name";
                 return false;
             }
             names.push_back(text);
             return true;
         }},
        {"--in", true, portsInto("--in", ins)},
        {"--out", true, portsInto("--out", outs)},
        {"--mode", true,
         [&](const std::string& text, std::string& why) {
             if (text == "sync")
                 options.mode = client::LiveMode::synchronous;
             else if (text == "pipelined")
                 options.mode = client::LiveMode::pipelined;
             else {
                 why = "--mode takes sync or pipelined, not " + text;
                 return false;
             }
             return true;
         }},
        {"--deadline-us", true,
         [&](const std::string& text, std::string& why) {
             char* end = nullptr;
             // strtoll sets errno on overflow but does not clear it on success, so an old error
             // would otherwise refuse a good number.
             errno = 0;
             const long long parsed = std::strtoll(text.c_str(), &end, 10);
             // `end` must reach the end of the text, which refuses "500us". Empty text needs its
             // own test, since there `end` already points at the terminator.
             if (text.empty() || *end != '\0' || errno != 0 || parsed < 1 || parsed > 1000000) {
                 why = "--deadline-us takes microseconds from 1 to 1000000, not " + text;
                 return false;
             }
             options.deadlineMicros = parsed;
             return true;
         }},
        {"--fallback", true,
         [&](const std::string& text, std::string& why) {
             if (text == "dry")
                 options.fallback = client::LiveFallback::dry;
             else if (text == "silence")
                 options.fallback = client::LiveFallback::silence;
             else {
                 why = "--fallback takes dry or silence, not " + text;
                 return false;
             }
             return true;
         }},
        {"--bridge", true, tools::storesText(options.bridgePath)},
        {"--isolation", true,
         [&](const std::string& text, std::string& why) {
             if (!client::parseIsolation(text, options.isolation)) {
                 why = "--isolation takes individually, by-plugin, together or a number of chains per bridge (1..256), not " +
                       text;
                 return false;
             }
             return true;
         }},
        {"--midi", true, tools::storesText(options.midiPort)},
        {"--map", true,
         [&](const std::string& text, std::string& why) {
             MidiMapping mapping;
             if (!parseMidiMapping(text, mapping, why))
                 return false;
             // Mappings add up over repeated --map options, whereas a repeated --mode,
             // --deadline-us or --fallback replaces the earlier value.
             options.maps.push_back(mapping);
             return true;
         }},
    };
    table.positional = [&](const std::string& argument, std::string&) {
        positional.push_back(argument);
        return true;
    };
    const tools::OptionWalk walk = tools::walkOptions(table, tools::argumentsOf(argc, argv), error);
    if (!tools::walkWentThrough(walk, error))
        return false;
    // This success comes before the check for a job, so the caller can get true with no tracks and
    // must look at options.help before it uses them.
    if (walk.end == tools::WalkEnd::ended)
        return true;
    if (positional.empty()) {
        error = "expected a JOB.json";
        return false;
    }
    return assignTracks(options, positional, names, ins, outs, error);
}

}  // namespace tarvo::live
