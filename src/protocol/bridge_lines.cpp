/*
 * Turns bridge events into single text lines and parses such lines back into values. Each reader
 * first matches a fixed head or prefix, then hands what follows to the strict helpers in the
 * unnamed namespace, which refuse a malformed piece instead of guessing. A writer and its reader
 * share the head constant, but field names and their order are spelled out in both, so they must
 * change together. In a group, readMemberLine comes first: it strips the member's prefix, and the
 * rest can then go to the other readers.
 */
#include "protocol/bridge_lines.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace tarvo::lines {

namespace {

constexpr std::string_view latencyShiftHead = "[TarvoLoop] latency changed ";
constexpr std::string_view groupReadyHead = "[TarvoGroup] ready ";
constexpr std::string_view crashedMemberHead = "[TarvoGroup] crashed serving member ";
constexpr std::string_view memberHead = "[member ";
constexpr std::string_view wineExceptionMarker = " ended with exception 0x";
constexpr std::size_t memberDigitsLimit = 3;

// A whole number written in decimal digits only (no sign, no spaces), that
// fits in 64 bits.
std::optional<std::uint64_t> readUnsigned(std::string_view digits)
{
    // UINT64_MAX has 20 digits, so anything longer is refused, leading zeros included. A 20-digit
    // number can still be too large, which the check in the loop catches.
    if (digits.empty() || digits.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> readSigned(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    const std::optional<std::uint64_t> magnitude = readUnsigned(negative ? text.substr(1) : text);
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
    // and refused without one. A lone "-" leaves no digits and has already failed in readUnsigned.
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1u : 0u))
        return std::nullopt;
    // Negates while still unsigned, because negating INT64_MIN's magnitude as a signed number
    // would overflow.
    return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// Reads "NAME=VALUE" fields separated by single spaces, in the order given;
// the text must hold exactly those fields.
template <std::size_t count>
bool readFields(std::string_view text, const std::string_view (&names)[count], std::string_view (&values)[count])
{
    for (std::size_t i = 0; i < count; ++i) {
        // The size test comes before the index, so a text that ends right after the name is
        // refused without reading past its end.
        if (!text.starts_with(names[i]) || text.size() <= names[i].size() || text[names[i].size()] != '=')
            return false;
        text.remove_prefix(names[i].size() + 1);
        const std::size_t end = text.find(' ');
        // The values are views into the caller's line, not copies. An empty value passes here and
        // is refused later by the number readers.
        values[i] = text.substr(0, end);
        if (end == std::string_view::npos)
            text = {};
        else if (i + 1 == count)
            return false;
        else
            text.remove_prefix(end + 1);
    }
    return text.empty();
}

std::optional<std::uint32_t> readMemberNumber(std::string_view digits)
{
    // Three digits at most keep the number at 999 or below, so the narrowing cast loses nothing.
    if (digits.size() > memberDigitsLimit)
        return std::nullopt;
    const std::optional<std::uint64_t> member = readUnsigned(digits);
    if (!member || *member == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(*member);
}

}  // namespace

bool isBridgeReady(std::string_view line)
{
    return line == bridgeReady;
}

std::size_t formatLatencyShift(char* out, std::size_t capacity, const LatencyShift& shift)
{
    const int length = std::snprintf(out, capacity,
                                     "[TarvoLoop] latency changed slot=%zu from=%" PRId32 " to=%" PRId32
                                     " latency=%" PRId64 " at=%" PRIu64,
                                     shift.slot, shift.from, shift.to, shift.chainLatency, shift.atFrame);
    // snprintf returns the length the full text needs, without its terminator. A length equal to
    // capacity therefore already means the last character was cut.
    return length > 0 && static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length) : 0;
}

std::optional<LatencyShift> readLatencyShift(std::string_view line)
{
    if (!line.starts_with(latencyShiftHead))
        return std::nullopt;
    static constexpr std::string_view names[] = {"slot", "from", "to", "latency", "at"};
    std::string_view values[5];
    if (!readFields(line.substr(latencyShiftHead.size()), names, values))
        return std::nullopt;
    const std::optional<std::uint64_t> slot = readUnsigned(values[0]);
    const std::optional<std::int64_t> from = readSigned(values[1]);
    const std::optional<std::int64_t> to = readSigned(values[2]);
    const std::optional<std::int64_t> chain = readSigned(values[3]);
    const std::optional<std::uint64_t> at = readUnsigned(values[4]);
    // The ranges are checked on the 64-bit values, before the casts below could drop bits.
    if (!slot || !from || !to || !chain || !at || *from < INT32_MIN || *from > INT32_MAX || *to < INT32_MIN
        || *to > INT32_MAX || *slot > SIZE_MAX)
        return std::nullopt;
    return LatencyShift{static_cast<std::size_t>(*slot), static_cast<std::int32_t>(*from),
                        static_cast<std::int32_t>(*to), *chain, *at};
}

std::string formatGroupReady(const GroupReady& ready)
{
    return std::string(groupReadyHead) + "members=" + std::to_string(ready.members) +
           " serving=" + std::to_string(ready.serving) + " threads=" + std::to_string(ready.threads);
}

std::optional<GroupReady> readGroupReady(std::string_view line)
{
    if (!line.starts_with(groupReadyHead))
        return std::nullopt;
    static constexpr std::string_view names[] = {"members", "serving", "threads"};
    std::string_view values[3];
    if (!readFields(line.substr(groupReadyHead.size()), names, values))
        return std::nullopt;
    const std::optional<std::uint64_t> members = readUnsigned(values[0]);
    const std::optional<std::uint64_t> serving = readUnsigned(values[1]);
    const std::optional<std::uint64_t> threads = readUnsigned(values[2]);
    if (!members || !serving || !threads || *members > SIZE_MAX || *serving > SIZE_MAX || *threads > UINT32_MAX)
        return std::nullopt;
    return GroupReady{static_cast<std::size_t>(*members), static_cast<std::size_t>(*serving),
                      static_cast<std::uint32_t>(*threads)};
}

std::size_t formatCrashedMember(char* out, std::uint32_t member)
{
    // Uses plain loops on the stack, as snprintf is not async-signal-safe. The longest line takes
    // 47 bytes: 36 of head, 10 digits and the newline; no terminator is added.
    std::size_t at = 0;
    for (const char c : crashedMemberHead)
        out[at++] = c;
    char digits[10];
    int count = 0;
    // Digits come out lowest first, 207 as 7, 0, 2, so the next loop writes them backwards.
    // Testing at the end gives 0 its one digit.
    do {
        digits[count++] = static_cast<char>('0' + member % 10);
        member /= 10;
    } while (member != 0);
    while (count > 0)
        out[at++] = digits[--count];
    out[at++] = '\n';
    return at;
}

std::optional<std::uint32_t> readCrashedMember(std::string_view line)
{
    if (!line.starts_with(crashedMemberHead))
        return std::nullopt;
    return readMemberNumber(line.substr(crashedMemberHead.size()));
}

std::string memberPrefix(std::uint32_t member)
{
    return std::string(memberHead) + std::to_string(member) + "] ";
}

std::optional<std::uint32_t> readMemberLine(std::string_view line, std::string& rest)
{
    if (!line.starts_with(memberHead))
        return std::nullopt;
    // The first "] " closes the prefix; later ones belong to the member's own text. "[member 12]
    // [TarvoLoop] ready" gives 12 and "[TarvoLoop] ready".
    const std::size_t close = line.find("] ", memberHead.size());
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::optional<std::uint32_t> member = readMemberNumber(line.substr(memberHead.size(), close - memberHead.size()));
    if (member)
        rest = std::string(line.substr(close + 2));
    return member;
}

bool isWineLine(std::string_view line)
{
    return line.starts_with(winePrefix);
}

std::string formatWineLine(std::string_view text)
{
    return winePrefix + std::string(text);
}

std::string formatWineException(std::string_view program, std::uint32_t code)
{
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08" PRIx32, code);
    return formatWineLine(std::string(program) + std::string(wineExceptionMarker) + hex);
}

std::optional<std::uint32_t> readWineException(std::string_view line)
{
    if (!isWineLine(line))
        return std::nullopt;
    // Searches from the end, because the program's name stands before the marker and could contain
    // the same words.
    const std::size_t at = line.rfind(wineExceptionMarker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view hex = line.substr(at + wineExceptionMarker.size());
    // Eight hexadecimal digits fill 32 bits exactly, so the shifts below never push a set bit out.
    if (hex.empty() || hex.size() > 8)
        return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : hex) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        code = code << 4 | static_cast<std::uint32_t>(digit);
    }
    return code;
}

bool isWineStartFailure(std::string_view line)
{
    return line.starts_with(std::string(winePrefix) + "cannot ");
}

}  // namespace tarvo::lines
