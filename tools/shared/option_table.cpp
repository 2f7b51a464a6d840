/*
 * Reads a command line by looking each argument up in a table and handing it, or the value after
 * it, to that entry's taker. argumentsOf makes the list, walkOptions goes through it until the end
 * or the first stop, and walkWentThrough turns the stop into words and a yes or no. Takers write
 * into the caller's variables as the walk goes, so whatever was set before a stop stays set.
 */
#include "option_table.h"

namespace tarvo::tools {

namespace {

const OptionRecord* recordNamed(const OptionTable& table, const std::string& argument)
{
    for (const OptionRecord& record : table.options)
        if (record.name == argument)
            return &record;
    return nullptr;
}

bool looksLikeOption(UnknownOptions unknown, const std::string& argument)
{
    if (unknown == UnknownOptions::anyDash)
        return argument.size() > 1 && argument[0] == '-';
    return argument.rfind("--", 0) == 0;
}

}  // namespace

std::vector<std::string> argumentsOf(int argc, const char* const* argv)
{
    if (argc < 2)
        return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

OptionWalk walkOptions(const OptionTable& table, const std::vector<std::string>& arguments, std::string& error,
                       std::size_t from)
{
    for (std::size_t i = from; i < arguments.size(); ++i) {
        const std::size_t at = i;
        const std::string& argument = arguments[at];
        const OptionRecord* record = recordNamed(table, argument);
        if (record == nullptr) {
            // The table was asked first, so "-h" with a record is an option even where "-x" would
            // pass as a positional.
            if (!table.positional || looksLikeOption(table.unknown, argument))
                return {WalkEnd::unknownOption, at, argument};
            if (!table.positional(argument, error))
                return {WalkEnd::refused, at, argument};
            continue;
        }
        std::string value;
        if (record->takesValue) {
            if (at + 1 >= arguments.size())
                return {WalkEnd::missingValue, at, argument};
            // The value is stepped over without being looked up: for {"--name", "--help"} the name
            // becomes "--help", while `at` stays on index 0.
            value = arguments[++i];
        }
        if (!record->take(value, error))
            return {WalkEnd::refused, at, argument};
        if (record->endsWalk)
            return {WalkEnd::ended, at, argument};
    }
    return {};
}

bool walkWentThrough(const OptionWalk& walk, std::string& error)
{
    if (walk.end == WalkEnd::missingValue)
        error = walk.argument + " needs a value";
    else if (walk.end == WalkEnd::unknownOption)
        error = "unknown option " + walk.argument;
    return walk.end == WalkEnd::finished || walk.end == WalkEnd::ended;
}

// The taker holds a reference, so `target` must outlive the table.
OptionTaker setsTrue(bool& target)
{
    return [&target](const std::string&, std::string&) {
        target = true;
        return true;
    };
}

OptionTaker storesText(std::string& target)
{
    return [&target](const std::string& value, std::string&) {
        target = value;
        return true;
    };
}

}  // namespace tarvo::tools
