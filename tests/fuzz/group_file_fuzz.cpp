// A group bridge's group file, on any bytes: refused with a reason, or read
// into members that each have both texts, within the limit, and threads in
// range.
#include "job/group_settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::uint32_t limit = 8;
    tarvo::GroupSettings settings;
    std::string problem;
    if (!tarvo::loadGroupSettings(text, limit, settings, problem)) {
        if (problem.empty())
            std::abort();  // a refusal always says why
        return 0;
    }
    if (settings.members.empty() || settings.members.size() > limit || settings.threads > 1024)
        std::abort();
    for (const tarvo::GroupMemberSettings& member : settings.members)
        if (member.jobPath.empty() || member.blockName.empty())
            std::abort();
    return 0;
}
