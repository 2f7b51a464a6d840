// The crash line, formatted without stdio or allocation so that a signal
// handler can build it on its own stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

// Room for the longest line: prefix, 8 hex digits, " addr=0x", 16 digits, "\n".
constexpr std::size_t crashLineCapacity = 80;

// Writes "[CRASH] tarvo_bridge exception code=0x<lowercase hex, no leading
// zeros> addr=0x<16 uppercase hex digits>\n" into `out` and returns its length.
std::size_t formatCrashLine(char* out, std::uint32_t code, std::uint64_t address);

}  // namespace tarvo
