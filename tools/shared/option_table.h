// A tool's command line read from a table of its options: the walk is the
// same for every tool, and each tool keeps its own words for what is wrong
// (the walk says where it stopped and why, never what to print).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::tools {

// Gets an option's value ("" for a flag), or an argument that is no option;
// false refuses the command line, with the reason in `error`.
using OptionTaker = std::function<bool(const std::string& value, std::string& error)>;

struct OptionRecord {
    std::string name;          // the whole spelling, compared exactly: "--tail", "-h"
    bool takesValue = false;   // the next argument, whatever it looks like ("--quiet", "", "-")
    OptionTaker take;          // never empty
    bool endsWalk = false;     // nothing after it is read (--help)
};

// Which arguments that match no record are unknown options; the others are
// positionals.
enum class UnknownOptions {
    doubleDash,  // "--" and whatever starts with it ("-x" and "-" are positionals)
    anyDash,     // whatever starts with '-', except "-" alone
};

struct OptionTable {
    std::vector<OptionRecord> options;
    UnknownOptions unknown = UnknownOptions::doubleDash;
    OptionTaker positional;    // each positional, in order; empty: every unmatched argument is unknown
};

enum class WalkEnd {
    finished,       // every argument was taken
    ended,          // at an option that ends the walk
    unknownOption,  // at an argument that matches no record
    missingValue,   // at an option that takes a value, as the last argument
    refused,        // a taker said no, its reason in `error`
};

struct OptionWalk {
    WalkEnd end = WalkEnd::finished;
    std::size_t at = 0;     // where in the arguments it ended (an option's own index, not its value's)
    std::string argument;   // the argument there
};

// The arguments after the program's name (none for an empty argv).
std::vector<std::string> argumentsOf(int argc, const char* const* argv);

// Walks `arguments` from `from` on, an argument at a time: an option that
// takes a value takes the argument after it, and an option given twice is
// taken twice (a stored value: the last one stays).
OptionWalk walkOptions(const OptionTable& table, const std::vector<std::string>& arguments, std::string& error,
                       std::size_t from = 0);

// The tools' common words for a walk that stopped short: "X needs a value",
// "unknown option X" (a refusal keeps its taker's own). False unless every
// argument was taken or an option ended the walk.
bool walkWentThrough(const OptionWalk& walk, std::string& error);

// Takers for the plain options: a flag that sets `target`, a value kept as given.
OptionTaker setsTrue(bool& target);
OptionTaker storesText(std::string& target);

}  // namespace tarvo::tools
