#include "job/job_settings.h"

#include "job/json_numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarvo {

std::string readJobText(const std::string& path)
{
    std::string text;
    // Binary mode: no line-end translation, the bytes as stored.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char chunk[16384];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

namespace {

bool isGapByte(char c)
{
    return c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Where the value after the first `"key"` starts (past colons and blanks);
// npos when the key is nowhere.
std::size_t valueAfterKey(std::string_view text, std::string_view key)
{
    std::string pattern;
    pattern.reserve(key.size() + 2);
    pattern.append(1, '"').append(key).append(1, '"');

    const std::size_t found = text.find(pattern);
    if (found == std::string_view::npos)
        return std::string_view::npos;

    std::size_t at = found + pattern.size();
    while (at < text.size() && isGapByte(text[at]))
        ++at;
    return at;
}

double lookupJobNumber(std::string_view text, std::string_view key, double fallback)
{
    const std::size_t at = valueAfterKey(text, key);
    if (at == std::string_view::npos)
        return fallback;
    std::size_t end = at;
    while (end < text.size() && isNumberByte(text[end]))
        ++end;
    if (end == at)
        return fallback;

    // strtod needs a terminated string; the run holds only number bytes, so
    // nothing beyond it (hex, inf, nan) can be read.
    const std::string run(text.substr(at, end - at));
    char* stop = nullptr;
    errno = 0;
    const double value = std::strtod(run.c_str(), &stop);
    if (stop == run.c_str() || errno == ERANGE)
        return fallback;
    return value;
}

ChainTextSpan findChainText(std::string_view text)
{
    const std::size_t key = text.find("\"fx_chain\"");
    if (key == std::string_view::npos)
        return {};
    const std::size_t open = text.find('[', key);
    if (open == std::string_view::npos)
        return {};

    // Brackets are paired blindly, inside strings too: a "]" in a path ends
    // the text early and the chain parser then rejects it.
    long depth = 0;
    for (std::size_t at = open; at < text.size(); ++at) {
        if (text[at] == '[') {
            ++depth;
        } else if (text[at] == ']') {
            if (--depth == 0)
                return ChainTextSpan{open, at - open + 1};
        }
    }
    return {};
}

std::string extractChainText(std::string_view text)
{
    const ChainTextSpan span = findChainText(text);
    return std::string(text.substr(span.offset, span.length));
}

bool lookupJobFlag(std::string_view text, std::string_view key)
{
    const std::size_t at = valueAfterKey(text, key);
    return at != std::string_view::npos && text.substr(at, 4) == "true";
}

JobSettings loadJobSettings(std::string_view text)
{
    JobSettings settings;

    const double rate = lookupJobNumber(text, "sample_rate", defaultSampleRate);
    double block = lookupJobNumber(text, "block_size", defaultBlockSize);

    if (block > 256.0)
        block = 256.0;
    if (!(block > 32.0))
        block = 32.0;

    // A rate whose whole part does not fit an int32 is as unusable as one
    // that does not parse: fall back to the default.
    const double wholeRate = std::trunc(rate);
    const bool rateFits = wholeRate >= static_cast<double>(std::numeric_limits<std::int32_t>::min())
        && wholeRate <= static_cast<double>(std::numeric_limits<std::int32_t>::max());
    settings.jobSampleRate = static_cast<std::int32_t>(rateFits ? wholeRate : defaultSampleRate);
    settings.jobBlockSize = static_cast<std::int32_t>(block);
    settings.chainText = extractChainText(text);
    settings.wakeUps = lookupJobFlag(text, "wake_ups");
    settings.control = lookupJobFlag(text, "control");
    return settings;
}

}  // namespace tarvo
