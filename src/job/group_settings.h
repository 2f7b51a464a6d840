// The group file of a bridge that serves several chains at once:
//   {"threads": 4, "wake_ups": true,
//    "members": [{"job": "/path/a.json", "shm": "tarvo_live_12_1"}, ...]}
// Each member is a job file and the name of its audio block, exactly what a
// single-chain bridge takes on its command line. `threads` (default: the
// machine's cores) works the members; `wake_ups` is the engine's promise to
// ring the group's doorbell after every period it posts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct GroupMemberSettings {
    std::string jobPath;
    std::string blockName;
};

struct GroupSettings {
    std::vector<GroupMemberSettings> members;
    std::uint32_t threads = 0;  // 0: one per core
    bool wakeUps = false;
};

// False with `problem` set when the text is not such a file: not JSON, no
// members, more than `memberLimit`, a member without both texts, or threads
// outside 1..1024.
bool loadGroupSettings(std::string_view text, std::uint32_t memberLimit, GroupSettings& settings,
                       std::string& problem);

}  // namespace tarvo
