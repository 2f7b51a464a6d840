/*
 * Turns the argument array into a mode, two texts and a process id in one pass from left to right.
 * Both public scans share that pass and differ only in the mode option they accept, so the other
 * mode's option is passed over as unknown. Nothing is reported here; the caller tests the result
 * with commandLineComplete.
 */
#include "bridge_main/command_line.h"

#include <cstring>

namespace tarvo {

std::uint32_t parseProcessId(const char* text)
{
    const char* at = text;
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\v' || *at == '\f' || *at == '\r')
        ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    constexpr std::uint64_t limit = 4294967295u;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        // The clamp below keeps this product within 64 bits however many digits follow: 4294967296
        // passes the limit at its last digit, and a further digit starts from 4294967295 again.
        value = value * 10 + static_cast<std::uint64_t>(*at - '0');
        if (value > limit) {
            overflow = true;
            value = limit;  // keep reading digits without growing
        }
    }
    // strtoul reports an out-of-range magnitude as ULONG_MAX whatever the sign.
    if (overflow)
        return static_cast<std::uint32_t>(limit);
    const auto magnitude = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude;
}

namespace {

// The one scan of both lines: `modeOption` ("--tarvo" or "--group") takes
// the path, `--shm` and `--parent` as ever.
CommandLine scanFor(int argc, const char* const* argv, const char* modeOption)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!hasValue)
            continue;
        if (std::strcmp(argv[i], modeOption) == 0) {
            line.mode = modeOption;
            // Stepping over the value keeps it from being read as an option: "--shm --parent 7"
            // names the block "--parent" and leaves parentPid at 0.
            line.jobPath = argv[++i];
        } else if (std::strcmp(argv[i], "--shm") == 0) {
            line.blockName = argv[++i];
        } else if (std::strcmp(argv[i], "--parent") == 0) {
            line.parentPid = parseProcessId(argv[++i]);
        }
    }
    return line;
}

}  // namespace

CommandLine scanCommandLine(int argc, const char* const* argv)
{
    return scanFor(argc, argv, "--tarvo");
}

CommandLine scanGroupCommandLine(int argc, const char* const* argv)
{
    return scanFor(argc, argv, "--group");
}

bool commandLineComplete(const CommandLine& line)
{
    return (line.mode == "--tarvo" || line.mode == "--group") && !line.jobPath.empty() && !line.blockName.empty();
}

}  // namespace tarvo
