/*
 * Parses the command line in two stages. A table of options first stores each value straight into
 * the caller's WrapOptions, then checks on the finished result refuse combinations that make no
 * sense together. Because storing comes first, options may be partly filled when false is
 * returned.
 */
#include "wrap_options.h"

#include "option_table.h"

namespace tarvo::wrap {

namespace {

// The returned function keeps a reference to target and the bare pointer what, so both must
// outlive the walk over the arguments.
tools::OptionTaker storesNonEmpty(std::string& target, const char* what)
{
    return [&target, what](const std::string& text, std::string& why) {
        if (text.empty()) {
            why = std::string(what);
            return false;
        }
        target = text;
        return true;
    };
}

}  // namespace

bool parseWrapOptions(const std::vector<std::string>& arguments, WrapOptions& options, std::string& error)
{
    tools::OptionTable table;
    table.options = {
        {"--help", false, tools::setsTrue(options.help)},
        {"-h", false, tools::setsTrue(options.help)},
        {"--wine", false, tools::setsTrue(options.wine)},
        {"--list", false, tools::setsTrue(options.list)},
        {"--dir", true, storesNonEmpty(options.folder, "--dir needs a folder")},
        {"--name", true, storesNonEmpty(options.name, "--name needs a name")},
        {"--remove", true, storesNonEmpty(options.remove, "--remove needs the name of a wrapped plug-in")},
    };
    table.unknown = tools::UnknownOptions::anyDash;
    table.positional = [&](const std::string& argument, std::string&) {
        options.wrapped.push_back(argument);
        return true;
    };
    const tools::OptionWalk walk = tools::walkOptions(table, arguments, error);
    if (!tools::walkWentThrough(walk, error))
        return false;
    // Help skips the combination checks, so --help with --list and --remove still succeeds; an
    // error in the walk itself is reported before this.
    if (options.help)
        return true;
    // A non-empty remove is proof that --remove was given, because storesNonEmpty refuses an empty
    // value.
    const bool manages = options.list || !options.remove.empty();
    if (options.list && !options.remove.empty()) {
        error = "--list and --remove go one at a time";
        return false;
    }
    if (manages && !options.wrapped.empty()) {
        error = std::string(options.list ? "--list" : "--remove") + " takes no plug-in or job to wrap";
        return false;
    }
    if (!manages && options.wrapped.empty()) {
        error = "nothing to wrap: give a plug-in or a job";
        return false;
    }
    // Several plug-ins would otherwise all be given the same name.
    if (!options.name.empty() && options.wrapped.size() > 1) {
        error = "--name names one plug-in: give one PLUGIN_OR_JOB with it";
        return false;
    }
    if (manages && (options.wine || !options.name.empty())) {
        error = std::string("--wine and --name are for wrapping, not with ") + (options.list ? "--list" : "--remove");
        return false;
    }
    return true;
}

}  // namespace tarvo::wrap
