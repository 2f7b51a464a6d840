/*
 * Builds the crash line by hand in the caller's buffer, with fixed loops and no library calls.
 */
#include "platform/crash_line.h"

namespace tarvo {

namespace {

std::size_t appendText(char* out, std::size_t at, const char* text)
{
    while (*text != '\0')
        out[at++] = *text++;
    return at;
}

}  // namespace

std::size_t formatCrashLine(char* out, std::uint32_t code, std::uint64_t address)
{
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";

    std::size_t at = appendText(out, 0, "[CRASH] tarvo_bridge exception code=0x");

    // Stops at nibble 0, so a zero code still prints one digit; 0x1f starts at nibble 1.
    int firstNibble = 7;
    while (firstNibble > 0 && ((code >> (firstNibble * 4)) & 0xfu) == 0)
        --firstNibble;
    for (int nibble = firstNibble; nibble >= 0; --nibble)
        out[at++] = lower[(code >> (nibble * 4)) & 0xfu];

    at = appendText(out, at, " addr=0x");
    for (int nibble = 15; nibble >= 0; --nibble)
        out[at++] = upper[(address >> (nibble * 4)) & 0xfu];

    // No terminating zero follows; the returned length, at most 71, marks the end.
    out[at++] = '\n';
    return at;
}

}  // namespace tarvo
