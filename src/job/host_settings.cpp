/*
 * Reads tempo, time signature and the offline flag from the top level of a job's JSON, starting
 * from the defaults in the settings struct. Each member is judged by itself, so a bad tempo does
 * not cost a good time signature. Text that does not parse, or is not an object, gives plain
 * defaults and adds no problem line.
 */
#include "job/host_settings.h"

#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>

namespace tarvo {

namespace {

constexpr double lowestTempo = 1.0;
constexpr double highestTempo = 1000.0;

// "N/D": N in 1..64, D a power of two in 1..64, as scores write them.
bool readTimeSignature(std::string_view text, int& numerator, int& denominator)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    auto whole = [](std::string_view digits, int& value) {
        // Two digits are enough for 64, and the limit keeps the sum below from overflowing; "128"
        // and "" fail here, before any digit is read.
        if (digits.empty() || digits.size() > 2)
            return false;
        value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    int n = 0, d = 0;
    if (!whole(text.substr(0, slash), n) || !whole(text.substr(slash + 1), d))
        return false;
    // A power of two has a single bit set, so d & (d - 1) clears it to zero: 8 & 7 is 0, while 6 &
    // 5 is 4 and is refused.
    if (n < 1 || n > 64 || d < 1 || d > 64 || (d & (d - 1)) != 0)
        return false;
    // Written only after both halves have passed, so a text such as "3/5" leaves the caller's 4/4
    // whole instead of half changed.
    numerator = n;
    denominator = d;
    return true;
}

}  // namespace

HostSettings loadHostSettings(std::string_view jobText, std::vector<std::string>& problems)
{
    HostSettings settings;
    rapidjson::Document job;
    // Iterative: a job nested a million deep costs memory, never the stack.
    job.Parse<rapidjson::kParseIterativeFlag>(jobText.data(), jobText.size());
    if (job.HasParseError() || !job.IsObject())
        return settings;

    if (const auto tempo = job.FindMember("tempo"); tempo != job.MemberEnd()) {
        if (tempo->value.IsNumber() && std::isfinite(tempo->value.GetDouble())
            && tempo->value.GetDouble() >= lowestTempo && tempo->value.GetDouble() <= highestTempo)
            settings.tempo = tempo->value.GetDouble();
        else
            problems.push_back("tempo is not a number of beats per minute in 1..1000: 120 is used");
    }
    if (const auto signature = job.FindMember("time_signature"); signature != job.MemberEnd()) {
        const bool read = signature->value.IsString()
            && readTimeSignature(std::string_view(signature->value.GetString(), signature->value.GetStringLength()),
                                 settings.timeSigNumerator, settings.timeSigDenominator);
        if (!read)
            problems.push_back("time_signature is not a text like \"3/4\" (1..64 over a power of two up to 64): 4/4 is used");
    }
    // Only the literal true switches this on; a 1 or the text "true" counts as false, without a
    // problem line.
    if (const auto offline = job.FindMember("offline"); offline != job.MemberEnd())
        settings.offline = offline->value.IsTrue();
    return settings;
}

}  // namespace tarvo
