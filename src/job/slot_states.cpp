#include "job/slot_states.h"

#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "job/slot_paths.h"

#include <optional>

namespace tarvo {

namespace {

struct TextEdit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string replacement;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipBlanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && isBlank(text[at]))
        ++at;
    return at;
}

// A member out of its object, with one of the commas around it: the one
// after it when there is one (with the blanks before the member), else the
// one before it.
TextEdit removal(std::string_view chain, const MemberSpan& member)
{
    const std::size_t after = skipBlanks(chain, member.end);
    std::size_t before = member.start;
    while (before > 0 && isBlank(chain[before - 1]))
        --before;
    if (after < chain.size() && chain[after] == ',')
        return {before, after + 1, {}};
    if (before > 0 && chain[before - 1] == ',')
        return {before - 1, member.end, {}};
    return {before, member.end, {}};
}

// One slot's chain as it stands in `text` (nullopt: no such slot).
std::optional<ChainSlot> slotIn(std::string_view text, std::size_t index, ChainTextSpan& span)
{
    span = findChainText(text);
    if (span.length == 0)
        return std::nullopt;
    ChainParse parse = parseChain(text.substr(span.offset, span.length));
    if (index >= parse.slots.size())
        return std::nullopt;
    return std::move(parse.slots[index]);
}

void apply(std::string& text, const ChainTextSpan& span, const TextEdit& edit)
{
    text.replace(span.offset + edit.start, edit.end - edit.start, edit.replacement);
}

}  // namespace

std::string jobTextWithSlotStates(std::string_view jobText, const std::vector<SlotState>& states)
{
    std::string result(jobText);
    for (const SlotState& state : states) {
        ChainTextSpan span;
        std::optional<ChainSlot> slot = slotIn(result, state.slot, span);
        if (!slot || (slot->presetEnd != 0 && slot->presetText == state.presetBase64 && slot->parameterMembers.empty()))
            continue;
        // One edit at a time, each on offsets read afresh: members next to
        // each other share the commas between them. An edit that left a
        // chain that no longer reads is taken back with the slot's others.
        const std::string beforeSlot = result;
        while (slot && !slot->parameterMembers.empty()) {
            apply(result, span, removal(result.substr(span.offset, span.length), slot->parameterMembers.back()));
            slot = slotIn(result, state.slot, span);
        }
        if (!slot) {
            result = beforeSlot;
            continue;
        }
        const std::string_view chain = std::string_view(result).substr(span.offset, span.length);
        const std::string token = jsonStringToken(state.presetBase64);
        if (slot->presetEnd != 0) {
            apply(result, span, {slot->presetStart, slot->presetEnd, token});
            continue;
        }
        // First in the entry, laid out like the member that follows it.
        const std::size_t next = skipBlanks(chain, slot->entryOpen);
        const std::string indent(chain.substr(slot->entryOpen, next - slot->entryOpen));
        const bool empty = next < chain.size() && chain[next] == '}';
        apply(result, span, {slot->entryOpen, slot->entryOpen, indent + "\"preset_b64\": " + token + (empty ? "" : ",")});
    }
    return result;
}

}  // namespace tarvo
