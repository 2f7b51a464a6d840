// Rewriting the plug-in paths of a job's chain, and nothing else: a Windows
// bridge under Wine needs the Linux paths as Z: paths, while every other
// byte of the job (the numbers found by text search, the presets) must
// reach it as the engine wrote it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

// The job text with the path that counts of each chain slot replaced by
// `map(path)` (as a JSON string) wherever that differs, LV2 entries left
// as they are; a job whose chain does not parse comes back as it is.
std::string jobTextWithSlotPaths(std::string_view jobText, const std::function<std::string(const std::string&)>& map);

// `text` as a JSON string token, quotes included.
std::string jsonStringToken(std::string_view text);

}  // namespace tarvo
