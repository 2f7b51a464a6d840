/*
 * Turns Base64 text into bytes by gathering six bits per character and emitting a byte whenever
 * eight are waiting.
 */
#include "job/base64.h"

namespace tarvo {

namespace {

int alphabetValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& output)
{
    output.clear();
    // Just a reservation: unpadded text can need up to two bytes more, which push_back makes room
    // for.
    output.reserve(text.size() / 4 * 3);

    std::uint32_t accumulator = 0;
    int pendingBits = 0;
    for (const char byte : text) {
        if (byte == '\n' || byte == '\r' || byte == ' ' || byte == '=')
            continue;
        const int value = alphabetValue(static_cast<unsigned char>(byte));
        if (value < 0)
            return false;
        // Only the pending bits matter; masking keeps the accumulator small.
        accumulator = ((accumulator << 6) | static_cast<std::uint32_t>(value)) & 0x3fffu;
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            // "TW" gives 19 and 22, so 12 bits holding 1238; shifted right by the 4 left over,
            // that is 77, the letter M.
            output.push_back(static_cast<std::uint8_t>(accumulator >> pendingBits));
        }
    }
    return true;
}

}  // namespace tarvo
