// Another of our programs, in the folder of the one running (an install's
// bin/, a build tree, pip's tarvo/bin).
#pragma once

#include "platform/engine_side.h"

#include <string>

namespace tarvo::tools {

// `name` without ".exe": the Windows build adds it.
inline std::string programBeside(const std::string& name)
{
    const std::string self = currentExecutablePath();
    const std::size_t slash = self.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
#ifdef _WIN32
    return folder + name + ".exe";
#else
    return folder + name;
#endif
}

}  // namespace tarvo::tools
