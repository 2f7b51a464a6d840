// How ffmpeg's lv2 filter is told which plug-in to run.
#pragma once

#include <string>

namespace tarvo::testing_support {

// A plug-in URI as ffmpeg's filter graph takes it: its colons escaped twice
// (once for the graph, once for the filter's options).
inline std::string ffmpegUri(const std::string& uri)
{
    std::string escaped;
    for (const char c : uri)
        escaped += c == ':' ? std::string("\\\\:") : std::string(1, c);
    return escaped;
}

}  // namespace tarvo::testing_support
