// Writing plug-in states into a job file the user keeps: only the bytes of
// the entries' "preset_b64" and "parameters" change, so that everything
// else (the user's layout, comments of theirs in other members, numbers as
// written) stays byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct SlotState {
    std::size_t slot = 0;      // the chain's slot index (entries that are objects, in order)
    std::string presetBase64;  // the plug-in's whole state
};

// The job text with each listed slot's "preset_b64" set to its state (the
// token replaced where it is a string, else a member inserted first in the
// entry, so that it is the one read) and its "parameters" members removed:
// the state holds every parameter, and parameters kept would be set again
// over it when the job loads. A slot whose state equals its preset and has
// no parameters, a slot the chain does not have, and a job whose chain does
// not parse stay as they are.
std::string jobTextWithSlotStates(std::string_view jobText, const std::vector<SlotState>& states);

}  // namespace tarvo
