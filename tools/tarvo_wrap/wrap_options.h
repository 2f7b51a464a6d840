// tarvo_wrap's command line.
#pragma once

#include <string>
#include <vector>

namespace tarvo::wrap {

constexpr const char* wrapUsage =
    "usage: tarvo_wrap PLUGIN_OR_JOB... [--dir DIR] [--name NAME] [--wine] [--list] [--remove NAME]";

enum WrapExit : int {
    wrapOk = 0,          // every argument wrapped (or listed, or removed)
    wrapUsageError = 1,
    wrapRefused = 2,     // some argument could not be wrapped, or nothing of that name to remove
};

struct WrapOptions {
    std::vector<std::string> wrapped;  // plug-ins (VST3 bundles, LV2 URIs or bundles) and job files
    std::string folder;                // --dir; empty: ~/.lv2
    std::string name;                  // --name: the plug-in's name (one argument only)
    bool wine = false;                 // --wine: the Windows bridge under Wine
    bool list = false;
    std::string remove;                // --remove NAME
    bool help = false;
};

// False with `error` for a command line that is not one of tarvo_wrap's.
bool parseWrapOptions(const std::vector<std::string>& arguments, WrapOptions& options, std::string& error);

}  // namespace tarvo::wrap
