/*
 * Checks, neutralises and converts JSON numbers while working on their text. The copy for another
 * reader finds runs of number bytes outside strings and blanks those that fit the grammar, keeping
 * the length. Conversion to a double goes through from_chars, and a separate look at the digits
 * decides whether an out-of-range result was too small or too large.
 */
#include "job/json_numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarvo {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether a JSON number's text is below 1 in magnitude: a number that is
// out of a double's range is then too small for one, not too large.
bool belowOne(std::string_view text)
{
    std::size_t at = text.starts_with('-') ? 1 : 0;
    std::int64_t magnitude = 0;  // the number is 0.d... times 10^magnitude
    bool leading = true;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        leading = leading && text[at] == '0';
        // Each whole digit from the first non-zero one on moves the point one place, so "12.5"
        // gives 2, being 0.125 times 10^2.
        magnitude += leading ? 0 : 1;
    }
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            // Zeros straight after the point lower the magnitude: "0.001e2" gives -2, and with the
            // exponent 2 the sum is 0, so the number (0.1) is below one.
            if (leading && text[at] == '0')
                --magnitude;
            leading = leading && text[at] == '0';
        }
    std::int64_t exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool negative = at < text.size() && text[at] == '-';
        at += at < text.size() && (text[at] == '-' || text[at] == '+') ? 1 : 0;
        // Capped at 2^40, so that an exponent with very many digits cannot overflow the integer.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            exponent = std::min<std::int64_t>(exponent * 10 + (text[at] - '0'), std::int64_t{1} << 40);
        exponent = negative ? -exponent : exponent;
    }
    return magnitude + exponent <= 0;
}

}  // namespace

bool isNumberByte(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool isJsonNumber(std::string_view token)
{
    std::size_t at = 0;
    auto digits = [&] {
        const std::size_t start = at;
        while (at < token.size() && isDigit(token[at]))
            ++at;
        return at > start;
    };
    if (at < token.size() && token[at] == '-')
        ++at;
    // A leading zero stands alone: for "012" the scan stops after the 0, and the final length
    // check refuses the token.
    if (at < token.size() && token[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (!digits())
            return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-'))
            ++at;
        if (!digits())
            return false;
    }
    return at == token.size();
}

std::string withNeutralNumbers(std::string_view text)
{
    std::string copy(text);
    bool inString = false;
    for (std::size_t at = 0; at < copy.size();) {
        const char c = copy[at];
        if (inString) {
            // The byte after a backslash is skipped with it, so an escaped quote does not end the
            // string. This may step past the end of the text, which the loop condition takes care
            // of.
            if (c == '\\')
                at += 2;
            else {
                inString = c != '"';
                ++at;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            ++at;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < copy.size() && isNumberByte(copy[end]))
            ++end;
        // A run that is not a valid number, such as "01" or "1-2", stays as it is, so that the
        // reader still meets the error.
        if (isJsonNumber(std::string_view(copy).substr(at, end - at))) {
            // "-1.5e999" becomes a 0 and seven spaces: eight bytes as before.
            copy[at] = '0';
            for (std::size_t i = at + 1; i < end; ++i)
                copy[i] = ' ';
        }
        at = end;
    }
    return copy;
}

std::optional<double> finiteNumber(std::string_view text)
{
    double value = 0.0;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), value);
    if (read.ptr != text.data() + text.size())
        return std::nullopt;
    // from_chars reports the same error at both ends of the range: "1e-400" has magnitude 1 - 400
    // and becomes 0, while "1e400" has 401 and falls through to the refusal.
    if (read.ec == std::errc::result_out_of_range && belowOne(text))
        return text.starts_with('-') ? -0.0 : 0.0;
    // from_chars also accepts "inf" and "nan" without an error, hence the test for a finite value.
    if (read.ec != std::errc() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string shortestText(double value)
{
    char buffer[32];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminator, so the length comes from the end pointer.
    return std::string(buffer, written.ptr);
}

}  // namespace tarvo
