// Where the scanner looks, how it tells a bundle changed, and where it keeps
// its cache. Paths are UTF-8 texts, as everywhere in the project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::scan {

// The platform's standard VST3 folders, then those listed in VST3_PATH
// (':'-separated; ';' on Windows), then on Linux the LV2 folders (LV2_PATH's,
// else the standard ones). Folders that do not exist are left out.
std::vector<std::string> standardFolders();

struct BundleList {
    std::vector<std::string> bundles;  // absolute, each once, in the order found
    std::vector<std::string> missing;  // given paths that do not exist
};

// A path that ends in ".vst3" or ".lv2" (any letter case) is a bundle (a
// folder, or on Windows a lone DLL), and on Linux an LV2 plug-in's URI
// stands for itself; any other folder is searched, recursively, for
// bundles (never inside one).
BundleList findBundles(const std::vector<std::string>& pathsOrFolders);

struct Fingerprint {
    std::uintmax_t size = 0;    // the bytes of every file in the bundle
    std::int64_t modified = 0;  // the sum of their modification times (and the folders')
};
std::optional<Fingerprint> fingerprintOf(const std::string& bundle);

// $XDG_CACHE_HOME/tarvo/vst3-scan.json, else ~/.cache/tarvo/...; on Windows
// %LOCALAPPDATA%\tarvo\vst3-scan.json. Empty when there is no such folder
// to be had (no home): the scan then keeps no cache.
std::string defaultCachePath();

// Reads a whole file; nothing when it cannot.
std::optional<std::string> readTextFile(const std::string& path);

// Writes through a temporary file beside it and a rename, so a reader never
// sees half a file; creates the folder. False when it cannot.
bool writeTextFileAtomically(const std::string& path, const std::string& text);

}  // namespace tarvo::scan
