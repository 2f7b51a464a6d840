// The preset Base64 decoder, on any bytes, and round trips of any bytes.
#include "job/base64.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string encode(const std::uint8_t* data, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::uint32_t bits = 0;
    int pending = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            text += alphabet[(bits >> pending) & 63];
        }
    }
    if (pending > 0)
        text += alphabet[(bits << (6 - pending)) & 63];
    while (text.size() % 4 != 0)
        text += '=';
    return text;
}

bool inAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> output;
    const bool ok = tarvo::decodeBase64(text, output);

    // Never more than 3 bytes per 4 characters; exactly 6 bits per alphabet
    // character, whole bytes only, when every byte was accepted.
    if (output.size() * 4 > size * 3)
        std::abort();
    std::size_t alphabetChars = 0;
    bool onlyKnown = true;
    for (const char c : text) {
        if (inAlphabet(c))
            ++alphabetChars;
        else if (c != '\n' && c != '\r' && c != ' ' && c != '=')
            onlyKnown = false;
    }
    if (ok != onlyKnown)
        std::abort();
    if (ok && output.size() != alphabetChars * 6 / 8)
        std::abort();

    // Any bytes, encoded with padding and broken into lines, come back whole.
    std::string encoded = encode(data, size);
    for (std::size_t at = 76; at < encoded.size(); at += 78)
        encoded.insert(at, "\r\n");
    if (!tarvo::decodeBase64(encoded, output) || output != std::vector<std::uint8_t>(data, data + size))
        std::abort();
    return 0;
}
