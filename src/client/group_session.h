// Several chains served by one bridge process (a group): each member has
// its own block, control block and job copy in a Session of the caller's,
// exactly as a single bridge's session; the group adds one group block, the
// group file that lists the members, and the one bridge process. Leaving a
// GroupSession's scope on any path stops that bridge (asked first, killed
// if it does not end) and removes what it made.
#pragma once

#include "client/bridge_process.h"
#include "client/group_block.h"
#include "client/detail/session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

struct GroupOptions {
    std::string bridgePath;
    std::vector<std::string> jobPaths;   // one per member, in order
    std::string blockPrefix = "tarvo";
    BlockSetup block;                    // every member's block alike
    bool control = false;                // a control block beside each member's block
    std::uint32_t threads = 0;           // the bridge's threads; 0: one per core
    int readyTimeoutMs = 30000;
    // A member's lines (1-based member number, the line without its
    // "[member N] " prefix), on a reader thread; the group's own lines
    // ([TarvoGroup], [CRASH]) come with member 0.
    std::function<void(std::uint32_t member, const std::string& line)> onLine;
    std::function<bool()> stopRequested;
};

// Neither copied nor moved (it holds a BridgeProcess).
struct GroupSession {
    PrivateJobFile file;       // the group file; removed last
    GroupBlock block;
    BridgeProcess bridge;
    std::vector<Session*> members;  // the caller's, in order
    // A group that did not get ready in time: the member (0-based) whose
    // chain was still loading then, if the bridge said.
    std::optional<std::size_t> loadingMember;

    GroupSession() = default;
    GroupSession(const GroupSession&) = delete;
    GroupSession& operator=(const GroupSession&) = delete;
    ~GroupSession();
};

// Creates every member's block and the group block, starts the group
// bridge, waits until it has set every member up, and fills in each
// member's latencies and chain problems. `members` are the caller's empty
// Sessions, one per job, which must outlive the group session. A member the
// bridge refused (its job or block unusable) is not ready: memberReady says
// so; the others serve. Otherwise says why, with nothing left running.
SessionOpened openGroupSession(GroupSession& group, const std::vector<Session*>& members,
                               const GroupOptions& options);

// True when member `index` (0-based) serves.
bool memberReady(const GroupSession& group, std::size_t index);

// Stops the group bridge, waits for it (killing it after `timeoutMs`), and
// removes the members' blocks, the group block and the group file.
ChildExit closeGroupSession(GroupSession& group, int timeoutMs = 10000);

// The member a group bridge's crash line names (1-based), from its lines.
std::optional<std::uint32_t> crashedMemberOf(const std::vector<std::string>& bridgeLines);

}  // namespace tarvo::client
