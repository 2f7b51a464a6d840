// What the job tells the plug-ins about the session around them: its tempo
// and time signature, and whether the work is offline (a render, where
// plug-ins may take more time for more quality) or real time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct HostSettings {
    double tempo = 120.0;          // "tempo": beats per minute
    int timeSigNumerator = 4;      // "time_signature": "3/4", "7/8", ...
    int timeSigDenominator = 4;
    bool offline = false;          // "offline": true (the renders add it)
};

// The top-level members of the job (a job that is not one JSON object gives
// the defaults). A member that is there but unusable keeps its default and
// adds one line to `problems` saying what was taken instead.
HostSettings loadHostSettings(std::string_view jobText, std::vector<std::string>& problems);

}  // namespace tarvo
