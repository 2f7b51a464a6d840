// What one tarvo_wrap argument names, and the job its bundle will host: a
// VST3 bundle (Linux, or Windows under Wine), an LV2 plug-in (by URI or
// bundle), or a job file, whose chain becomes one plug-in.
#pragma once

#include <string>

namespace tarvo::wrap {

struct WrapTarget {
    enum Kind { vst3, lv2, job };
    Kind kind = vst3;
    std::string given;     // the argument
    std::string identity;  // what the URI is derived from: an absolute path, or the LV2 URI
    std::string jobText;   // the job the bundle hosts (paths absolute)
    bool wine = false;     // the Windows bridge serves it
    std::string jobStem;   // a job's file name without .json (its default name)
};

// False, with why, for an argument that is none of those, or that --wine
// cannot take (an LV2 plug-in).
bool classifyTarget(const std::string& argument, bool wine, WrapTarget& target, std::string& error);

// The plug-in's URI: urn:tarvo:wrap: and a hash of what is wrapped, the
// bundle's folder name and whether Wine serves it, so that the same
// wrapping always gives the same URI and a host's saved sessions find it.
std::string uriOf(const WrapTarget& target, const std::string& folderName);

}  // namespace tarvo::wrap
