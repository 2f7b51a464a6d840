// tarvo_scan's command line.
#pragma once

#include <string>
#include <vector>

namespace tarvo::scan {

constexpr const char* scanUsage =
    "usage: tarvo_scan [BUNDLE_OR_FOLDER...] [--json FILE] [--jobs N] [--timeout SECONDS] [--rescan] [--cache FILE]";

enum ScanExit : int {
    scanOk = 0,           // every bundle holds plug-ins that loaded
    scanUsageError = 1,
    scanFailures = 2,     // some bundle failed (now or in the cache), or a given path does not exist
    scanInterrupted = 130,
};

struct ScanOptions {
    std::vector<std::string> paths;  // empty: the standard folders
    std::string jsonPath;            // "-": standard output; empty: no JSON
    int jobs = 1;
    double timeoutSeconds = 30.0;
    bool rescan = false;
    std::string cachePath;           // empty: the user's cache folder
    bool help = false;
};

// False with `error` for a command line that is not one of tarvo_scan's.
bool parseScanOptions(const std::vector<std::string>& arguments, ScanOptions& options, std::string& error);

}  // namespace tarvo::scan
