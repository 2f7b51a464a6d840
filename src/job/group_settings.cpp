/*
 * Turns the JSON text of a group file into a list of members plus two options. The checks run from
 * the outside in: valid JSON, an object, a non-empty member array within the limit, then each
 * member and the options. The first failure fills the problem text and ends the load, so a caller
 * should use the settings only after a true result.
 */
#include "job/group_settings.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace tarvo {

namespace {

constexpr std::uint32_t mostThreads = 1024;

bool memberText(const rapidjson::Value& member, const char* key, std::string& text)
{
    const auto found = member.FindMember(key);
    if (found == member.MemberEnd() || !found->value.IsString() || found->value.GetStringLength() == 0)
        return false;
    text.assign(found->value.GetString(), found->value.GetStringLength());
    return true;
}

}  // namespace

bool loadGroupSettings(std::string_view text, std::uint32_t memberLimit, GroupSettings& settings,
                       std::string& problem)
{
    settings = GroupSettings{};
    rapidjson::Document document;
    // The iterative parser keeps its nesting on the heap, so deep input cannot exhaust the call
    // stack. With the stop-when-done flag, text after the first complete value is not an error.
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        problem = std::string("not JSON (") + rapidjson::GetParseError_En(document.GetParseError()) + ")";
        return false;
    }
    if (!document.IsObject()) {
        problem = "not a JSON object";
        return false;
    }
    const auto members = document.FindMember("members");
    if (members == document.MemberEnd() || !members->value.IsArray() || members->value.Empty()) {
        problem = "no members";
        return false;
    }
    if (members->value.Size() > memberLimit) {
        problem = "more than " + std::to_string(memberLimit) + " members";
        return false;
    }
    for (const rapidjson::Value& member : members->value.GetArray()) {
        GroupMemberSettings entry;
        if (!member.IsObject() || !memberText(member, "job", entry.jobPath) || !memberText(member, "shm", entry.blockName)) {
            // Counted from one: with two members already stored, the bad one is reported as member
            // 3.
            problem = "member " + std::to_string(settings.members.size() + 1) + " lacks its \"job\" or \"shm\"";
            return false;
        }
        settings.members.push_back(std::move(entry));
    }
    if (const auto threads = document.FindMember("threads"); threads != document.MemberEnd()) {
        // IsUint has to come first, as GetUint may only be called on such a value; it also turns
        // away -1, 4.0 and "4".
        if (!threads->value.IsUint() || threads->value.GetUint() < 1 || threads->value.GetUint() > mostThreads) {
            problem = "threads must be 1.." + std::to_string(mostThreads);
            return false;
        }
        settings.threads = threads->value.GetUint();
    }
    if (const auto wakeUps = document.FindMember("wake_ups"); wakeUps != document.MemberEnd())
        settings.wakeUps = wakeUps->value.IsTrue();
    return true;
}

}  // namespace tarvo
