// What an input and an output are on disk, so that no output ever replaces
// an input, and no two outputs are one file. An output is written to a
// temporary file that is then renamed over OUTPUT: what it replaces is the
// folder entry OUTPUT names (a link there is replaced, not followed), while
// an input is the file its path leads to (links followed).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::render {

using PathKey = std::filesystem::path::string_type;

// The file an input path leads to. On Windows, names differ only in letter
// case when the folder is the same, so keys there are folded to lower case.
PathKey inputKey(const std::filesystem::path& input);

// The folder entry an output replaces: its folder with links followed, then
// its own name.
PathKey outputKey(const std::filesystem::path& output);

// Files found below `folder`, in the order the walk met them. A folder that
// cannot be read is left out with one line of `skipped` each ("FOLDER:
// REASON"); nothing is thrown.
std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& folder, std::vector<std::string>& skipped);

}  // namespace tarvo::render
