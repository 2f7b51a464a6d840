// The bridge's command line: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

struct CommandLine {
    std::string mode;       // "--tarvo" (or "--group") once seen with a value
    std::string jobPath;    // verbatim
    std::string blockName;  // verbatim
    std::uint32_t parentPid = 0;  // 0 = no parent to watch
};

constexpr const char* usageLine = "usage: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]\n";

// Options in any order, compared whole and case-sensitively; the value after
// an option is taken verbatim (even "" or "--shm"); the last occurrence wins;
// an option with no value after it and anything unknown are ignored.
CommandLine scanCommandLine(int argc, const char* const* argv);

// An addition of ours, looked for only when the line above is not complete,
// so that every single-chain command line means what it always meant:
// tarvo_bridge --group <group.json> --shm <group block> [--parent <pid>]
// (jobPath holds the group file's path), scanned by the same rules.
CommandLine scanGroupCommandLine(int argc, const char* const* argv);

// True when the scan found a mode and both texts non-empty.
bool commandLineComplete(const CommandLine& line);

// strtoul base 10 with an unsigned 32-bit result on every platform: leading
// white space skipped, optional sign, digits up to the first non-digit, no
// digits gives 0, beyond 4294967295 gives 4294967295, a minus sign negates
// modulo 2^32.
std::uint32_t parseProcessId(const char* text);

}  // namespace tarvo
