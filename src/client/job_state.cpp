#include "client/job_state.h"

#include "client/wine_bridge.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <vector>

namespace tarvo::client {

namespace {

constexpr unsigned parseFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

rapidjson::Value* chainOf(rapidjson::Document& document)
{
    if (!document.IsObject())
        return nullptr;
    const auto found = document.FindMember("fx_chain");
    return found != document.MemberEnd() && found->value.IsArray() ? &found->value : nullptr;
}

// The entries that count as slots, in order: objects only, as the bridge
// numbers them.
std::vector<rapidjson::Value*> slotsOf(rapidjson::Value& chain)
{
    std::vector<rapidjson::Value*> slots;
    for (rapidjson::Value& entry : chain.GetArray())
        if (entry.IsObject())
            slots.push_back(&entry);
    return slots;
}

void removeAll(rapidjson::Value& entry, const char* name)
{
    while (entry.RemoveMember(name)) {
    }
}

// The first member of that name takes the value where it stands (later ones
// go: the bridge reads the first); a new one goes last.
void setFirst(rapidjson::Value& entry, const char* name, rapidjson::Value value,
              rapidjson::Document::AllocatorType& allocator)
{
    const auto first = entry.FindMember(name);
    if (first == entry.MemberEnd()) {
        entry.AddMember(rapidjson::StringRef(name), value, allocator);
        return;
    }
    first->value = value;
    for (auto member = first + 1; member != entry.MemberEnd();) {
        if (member->name == name)
            member = entry.EraseMember(member);
        else
            ++member;
    }
}

// The text of an entry's first member of that name; empty when it is not a text.
std::string textOf(const rapidjson::Value& entry, const char* name)
{
    const auto found = entry.FindMember(name);
    return found != entry.MemberEnd() && found->value.IsString()
               ? std::string(found->value.GetString(), found->value.GetStringLength())
               : std::string();
}

std::string describeSlot(const std::string& type, const std::string& path)
{
    return (type.empty() ? "no type" : type) + " " + (path.empty() ? "without a path" : path);
}

// Each state goes only into the entry of the plug-in it came from: the
// job's slots must still be the chain's, in number, type and path (a
// Windows bridge under Wine read the paths as Z: paths).
bool sameSlots(const std::vector<rapidjson::Value*>& jobSlots, const std::vector<rapidjson::Value*>& stateSlots,
               std::string& error)
{
    const std::string changed = ": the job changed since the chain started";
    if (jobSlots.size() != stateSlots.size()) {
        error = "the job has " + std::to_string(jobSlots.size()) + " slots and the chain plays " +
                std::to_string(stateSlots.size()) + changed;
        return false;
    }
    for (std::size_t i = 0; i < jobSlots.size(); ++i) {
        const std::string type = textOf(*jobSlots[i], "type");
        const std::string path = textOf(*jobSlots[i], "path");
        const std::string playedType = textOf(*stateSlots[i], "type");
        const std::string playedPath = textOf(*stateSlots[i], "path");
        if (type != playedType || (path != playedPath && windowsPathOf(path) != playedPath)) {
            error = "slot " + std::to_string(i) + " of the job is " + describeSlot(type, path) + " and the chain plays "
                    + describeSlot(playedType, playedPath) + changed;
            return false;
        }
    }
    return true;
}

}  // namespace

std::string jobWithChainState(const std::string& jobText, const std::string& stateText, std::string& error)
{
    rapidjson::Document job;
    rapidjson::Document state;
    job.Parse<parseFlags>(jobText.data(), jobText.size());
    state.Parse<parseFlags>(stateText.data(), stateText.size());
    rapidjson::Value* jobChain = job.HasParseError() ? nullptr : chainOf(job);
    rapidjson::Value* stateChain = state.HasParseError() ? nullptr : chainOf(state);
    if (jobChain == nullptr || stateChain == nullptr) {
        error = jobChain == nullptr ? "the job has no fx_chain array" : "the bridge's state is not a job";
        return {};
    }
    std::vector<rapidjson::Value*> jobSlots = slotsOf(*jobChain);
    std::vector<rapidjson::Value*> stateSlots = slotsOf(*stateChain);
    if (!sameSlots(jobSlots, stateSlots, error))
        return {};
    auto& allocator = job.GetAllocator();
    for (std::size_t i = 0; i < jobSlots.size() && i < stateSlots.size(); ++i) {
        rapidjson::Value& entry = *jobSlots[i];
        const rapidjson::Value& saved = *stateSlots[i];
        const auto preset = saved.FindMember("preset_b64");
        // A slot whose plug-in gave a state keeps it, and no parameters;
        // the bridge writes parameters only for a slot without one.
        if (preset == saved.MemberEnd() || !preset->value.IsString() || saved.HasMember("parameters"))
            continue;
        // The job's own preset (a slot that did not load, or a plug-in
        // still as the job left it): the entry stays as it is.
        const auto own = entry.FindMember("preset_b64");
        const bool ownIsText = own != entry.MemberEnd() && own->value.IsString();
        if ((ownIsText && own->value == preset->value) || (own == entry.MemberEnd() && preset->value.GetStringLength() == 0))
            continue;
        removeAll(entry, "parameters");
        setFirst(entry, "preset_b64", rapidjson::Value(preset->value, allocator), allocator);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    job.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace tarvo::client
