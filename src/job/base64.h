// Base64 (RFC 4648, standard alphabet) for preset texts: lenient about layout,
// strict about the alphabet.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvo {

// LF, CR, space and "=" are skipped wherever they stand; padding neither ends
// nor restarts a group. Any other byte outside the alphabet gives false, and
// `output` then holds only a prefix that must not be used. Leftover bits
// (fewer than 8) at the end are dropped.
bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& output);

}  // namespace tarvo
