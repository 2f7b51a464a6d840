// The bridge's command line: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

struct CommandLine {
    std::string mode;       // "--tarvo" once seen with a value
    std::string jobPath;    // verbatim
    std::string blockName;  // verbatim
    std::uint32_t parentPid = 0;  // 0 = no parent to watch
};

constexpr const char* usageLine = "usage: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]\n";

// Options in any order, compared whole and case-sensitively; the value after
// an option is taken verbatim (even "" or "--shm"); the last occurrence wins;
// an option with no value after it and anything unknown are ignored.
CommandLine scanCommandLine(int argc, const char* const* argv);

// True when the scan found the mode and both texts non-empty.
bool commandLineComplete(const CommandLine& line);

// strtoul base 10 with an unsigned 32-bit result on every platform: leading
// white space skipped, optional sign, digits up to the first non-digit, no
// digits gives 0, beyond 4294967295 gives 4294967295, a minus sign negates
// modulo 2^32.
std::uint32_t parseProcessId(const char* text);

}  // namespace tarvo
