/*
 * Replaces the plug-in paths inside a job's chain while working on the raw text, so that bytes
 * outside the replaced paths stay untouched. The chain's span is located first, its slots are
 * parsed for their path offsets, and each mapped path is then spliced in as a fresh JSON string.
 */
#include "job/slot_paths.h"

#include "job/chain_slots.h"
#include "job/job_settings.h"

#include <cstdio>

namespace tarvo {

std::string jsonStringToken(std::string_view text)
{
    std::string token = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            token.push_back('\\');
            token.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            token += escaped;
        } else {
            token.push_back(c);
        }
    }
    token.push_back('"');
    return token;
}

std::string jobTextWithSlotPaths(std::string_view jobText, const std::function<std::string(const std::string&)>& map)
{
    const ChainTextSpan chain = findChainText(jobText);
    std::string result(jobText);
    if (chain.length == 0)
        return result;
    const std::vector<ChainSlot> slots = parseChainSlots(jobText.substr(chain.offset, chain.length));
    // From the last slot back, so that earlier offsets stay where they were.
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
        if (slot->pathEnd == 0 || slot->pathStart >= slot->pathEnd)
            continue;
        if (slot->kind == "lv2")
            continue;  // a plug-in URI, or a bundle only a Linux bridge hosts
        const std::string mapped = map(slot->path);
        // An unchanged path is not written again, since new escaping could alter its bytes.
        if (mapped == slot->path)
            continue;
        // Slot offsets count from the chain's opening bracket: with the chain at 100 and a path at
        // 20, the edit starts at 120.
        result.replace(chain.offset + slot->pathStart, slot->pathEnd - slot->pathStart, jsonStringToken(mapped));
    }
    return result;
}

}  // namespace tarvo
