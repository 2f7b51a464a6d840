// One fx_chain entry of the job, as the effect engine builds from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct ChainSlot {
    std::string kind;        // "type": "vst3", "vst", anything else is skipped later
    std::string path;        // "path", UTF-8, escapes decoded
    std::string presetText;  // "preset_b64", still Base64
    bool bypass = false;     // only the literal true bypasses
};

// Parses the chain text strictly as JSON, over its full length. Anything the
// reader rejects, or a root that is not an array, gives an empty list; array
// elements that are not objects are dropped without taking an index.
std::vector<ChainSlot> parseChainSlots(std::string_view chainText);

}  // namespace tarvo
