// The engine's side of a group block (protocol/group_layout.h): created
// here, owned by one GroupBlock that unmaps it and removes its name when it
// goes. The doorbell the engine rings once it has posted a period to every
// member, and the completion it waits on.
#pragma once

#include "platform/named_mapping.h"
#include "protocol/group_layout.h"
#include "protocol/word_access.h"

#include <cstdint>
#include <string>

namespace tarvo::client {

struct GroupBlock {
    NamedMapping mapping;

    GroupBlock() = default;
    GroupBlock(const GroupBlock&) = delete;
    GroupBlock& operator=(const GroupBlock&) = delete;
    ~GroupBlock();
};

// Creates a new block for `members` members, `running` 1 and `magic` last.
bool createGroupBlock(GroupBlock& block, const std::string& name, std::uint32_t members);
void removeGroupBlock(GroupBlock& block);

// One more on the doorbell, and the bridge woken; returns the value rung,
// which completion reaches once the pass it starts is done.
std::uint32_t ringDoorbell(std::uint8_t* view);

// True once completion has reached `rung` (false at `deadline`, steadyNanos).
// Where words do not wake across processes it returns at once, and the
// caller waits on each member's output as for a single bridge.
bool waitForCompletion(const std::uint8_t* view, std::uint32_t rung, std::int64_t deadline);

// `running` to 0, and the bridge woken to see it.
void requestGroupStop(GroupBlock& block);

}  // namespace tarvo::client
