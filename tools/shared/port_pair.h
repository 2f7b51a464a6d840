// "A,B" on a command line: two JACK port names (tarvo_live's and
// tarvo_edit's --in and --out).
#pragma once

#include <string>
#include <vector>

namespace tarvo::tools {

// {A, B}; false unless exactly two names, neither empty.
inline bool portPair(const std::string& text, std::vector<std::string>& ports)
{
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == text.size() || text.find(',', comma + 1) != std::string::npos)
        return false;
    ports = {text.substr(0, comma), text.substr(comma + 1)};
    return true;
}

}  // namespace tarvo::tools
