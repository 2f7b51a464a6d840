/*
 * Turns tarvo_edit's arguments into an EditCommandLine. A table of takers checks each value and
 * writes it straight into the caller's options while the walk runs; what can only be judged on the
 * whole line is checked afterwards. Help ends the walk with success before those last checks, so a
 * caller has to look at `help` before relying on `jobPath`.
 */
#include "edit_options.h"

#include "option_table.h"
#include "port_pair.h"

#include <charconv>
#include <cstring>

namespace tarvo::edit {

namespace {

// Takes the text only if all of it is a decimal number in low..high, both included: "12x" stops
// short of the end, "" and "+5" hold no number that from_chars reads, and too many digits give an
// error code. `value` may have been written even when the answer is false.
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
    // --in and --out: the pair of JACK ports, kept only when it is one.
    auto portsInto = [](const std::string& option, std::vector<std::string>& ports) -> tools::OptionTaker {
        // The option's text is copied into the taker, because the parameter is gone by the time
        // the walk calls it; `ports` refers to a member of `options`, which is still there.
        return [option, &ports](const std::string& value, std::string& why) {
            if (!portPair(value, ports)) {
                why = option + " takes two JACK ports, PORT,PORT, not " + value;
                return false;
            }
            return true;
        };
    };
    tools::OptionTable table;
    table.options = {
        {"--help", false, tools::setsTrue(options.help), true},
        {"-h", false, tools::setsTrue(options.help), true},
        {"--slot", true,
         [&](const std::string& value, std::string& why) {
             long long number = 0;
             if (!wholeNumber(value.c_str(), 0, 1 << 20, number)) {
                 why = "--slot takes a slot number (0 for the first), not " + value;
                 return false;
             }
             options.slot = static_cast<std::size_t>(number);
             return true;
         }},
        {"--listen", true, tools::storesText(options.listen)},
        {"--in", true, portsInto("--in", options.inPorts)},
        {"--out", true, portsInto("--out", options.outPorts)},
        {"--name", true, tools::storesText(options.name)},
        {"--timeout", true,
         [&](const std::string& value, std::string& why) {
             long long number = 0;
             if (!wholeNumber(value.c_str(), 1, 3600, number)) {
                 why = "--timeout takes seconds, 1 to 3600, not " + value;
                 return false;
             }
             options.timeoutSeconds = static_cast<int>(number);
             return true;
         }},
    };
    // The job is taken where it stands, so that a second one is refused
    // before anything after it is read.
    table.positional = [&](const std::string& argument, std::string& why) {
        if (!options.jobPath.empty()) {
            why = "one job at a time: " + argument;
            return false;
        }
        options.jobPath = argument;
        return true;
    };
    const std::vector<std::string> arguments = tools::argumentsOf(argc, argv);
    const tools::OptionWalk walk = tools::walkOptions(table, arguments, error);
    if (walk.end == tools::WalkEnd::ended)
        return true;
    // The index tells the two messages for an unknown option apart: {"--bogus"} gives "--bogus
    // needs a value", {"--bogus", "a.json"} gives "unknown option --bogus".
    if (walk.end == tools::WalkEnd::missingValue)
        error = walk.argument + " needs a value";
    // Every "--" option takes a value here, known or not: one that ends the
    // line lacks its value before it is an unknown option.
    if (walk.end == tools::WalkEnd::unknownOption)
        error = walk.at + 1 >= arguments.size() ? walk.argument + " needs a value" : "unknown option " + walk.argument;
    if (walk.end != tools::WalkEnd::finished)
        return false;
    if (options.jobPath.empty()) {
        error = "no job file";
        return false;
    }
    // Waits for the end of the walk so that --in may stand before --listen. Without --listen the
    // source is empty, and --in is refused too.
    if (!options.inPorts.empty() && options.listen != "jack") {
        error = "--in belongs to --listen jack";
        return false;
    }
    return true;
}

}  // namespace tarvo::edit
