/*
 * Brings up one bridge process for several sessions and takes it down again. Opening goes from the
 * group block to the members' blocks and job copies, then to the group file that names them all,
 * then to the process, and last to the wait for readiness. Each step uses what the one before it
 * made, and a failure at any of them leaves through one common cleanup. Closing asks through
 * shared memory first and removes blocks and files only once the process has ended or been killed.
 */
#include "client/group_session.h"

#include "client/bridge_lines.h"
#include "client/wine_bridge.h"
#include "job/slot_paths.h"

#include <cstdlib>

namespace tarvo::client {

namespace {

// A group left without an explicit close gets this long to end before it is killed, less than the
// default of closeGroupSession.
constexpr int stopOnLeavingMs = 2000;

void removeMembers(GroupSession& group)
{
    for (Session* member : group.members) {
        removeControlBlock(member->control);
        // No member keeps a way into the group block once it is unmapped.
        member->block.groupView = nullptr;
        removeBlock(member->block);
        removePrivateJobFile(member->job);
    }
}

// The way out for every failure in openGroupSession. The bridge is killed before the memory and
// files it works with are removed. It can run before any member is prepared or the bridge is
// started, so the removals must cope with members that hold nothing yet.
SessionOpened failed(GroupSession& group, RenderEnd end, std::string error)
{
    killBridge(group.bridge);
    removeMembers(group);
    removeGroupBlock(group.block);
    removePrivateJobFile(group.file);
    return SessionOpened{end, std::move(error)};
}

// Pairs jobs[i] with the block name of member i, so `jobs` needs an entry for each member, in the
// same order. With `threads` 0 the key is left out and the choice stays with the bridge.
std::string groupFileText(const GroupSession& group, const std::vector<std::string>& jobs, std::uint32_t threads)
{
    std::string text = "{\"wake_ups\": true";
    if (threads != 0)
        text += ", \"threads\": " + std::to_string(threads);
    text += ", \"members\": [";
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        text += i == 0 ? "\n  " : ",\n  ";
        text += "{\"job\": " + jsonStringToken(jobs[i]) + ", \"shm\": " + jsonStringToken(group.members[i]->block.mapping.name) +
                "}";
    }
    return text + "\n]}\n";
}

bool sawGroupReadyLine(BridgeProcess& bridge)
{
    for (const std::string& line : bridgeErrorLines(bridge))
        if (lines::readGroupReady(line))
            return true;
    return false;
}

// Each member's own lines, the prefix taken off.
std::vector<std::vector<std::string>> linesByMember(BridgeProcess& bridge, std::size_t members)
{
    std::vector<std::vector<std::string>> byMember(members);
    for (const std::string& line : bridgeErrorLines(bridge)) {
        std::string rest;
        // The lines count members from 1 and the result from 0: a line of member 2 goes to
        // byMember[1]. A number above the group's size is dropped rather than written past the
        // end.
        if (const std::optional<std::uint32_t> member = lines::readMemberLine(line, rest); member && *member <= members)
            byMember[*member - 1].push_back(rest);
    }
    return byMember;
}

}  // namespace

GroupSession::~GroupSession()
{
    if (bridgeRunning(bridge))
        closeGroupSession(*this, stopOnLeavingMs);
}

std::optional<std::uint32_t> crashedMemberOf(const std::vector<std::string>& bridgeLines)
{
    for (const std::string& line : bridgeLines)
        if (const std::optional<std::uint32_t> member = lines::readCrashedMember(line))
            return member;
    return std::nullopt;
}

bool memberReady(const GroupSession& group, std::size_t index)
{
    // The order of the tests matters: without a mapped group block or with an index out of range,
    // neither load may happen. Both the group's word for the member and the ready word of the
    // member's own block must agree.
    return group.block.mapping.view != nullptr && index < group.members.size()
           && loadWord(memberView(group.block.mapping.view, static_cast<std::uint32_t>(index)), MemberWord::state)
                  == static_cast<std::uint32_t>(MemberState::serving)
           && loadWord(group.members[index]->block.mapping.view, HeaderWord::ready) == 1;
}

SessionOpened openGroupSession(GroupSession& group, const std::vector<Session*>& members, const GroupOptions& options)
{
    // Stored before the first check, because failed() finds the members to clean up through the
    // group.
    group.members = members;
    // The job paths are indexed by member further down, so their number must match exactly.
    if (members.empty() || members.size() > groupMemberLimit || options.jobPaths.size() != members.size())
        return failed(group, RenderEnd::bridgeFailed, "a group holds 1.." + std::to_string(groupMemberLimit) + " chains");
    const LaunchPlan plan = planLaunch(options.bridgePath);
    if (plan.underWine)
        return failed(group, RenderEnd::bridgeFailed, "a group needs a bridge for this system, not one under Wine");
    // Named as the members' blocks are, so that whatever finds a process's
    // blocks by their prefix finds it too.
    if (!createGroupBlock(group.block, uniqueBlockName(options.blockPrefix) + "_group",
                          static_cast<std::uint32_t>(members.size())))
        return failed(group, RenderEnd::bridgeFailed, "cannot create a group block");
    std::vector<std::string> jobs;
    for (std::size_t i = 0; i < members.size(); ++i) {
        Session& member = *members[i];
        if (std::string error; !prepareMember(member, uniqueBlockName(options.blockPrefix), options.block,
                                              options.control, error))
            return failed(group, RenderEnd::bridgeFailed, error);
        // The group block has to exist by now, since each member keeps a plain pointer into it;
        // removeMembers clears that pointer before the block is unmapped.
        member.block.groupView = group.block.mapping.view;
        member.block.groupMember = static_cast<std::uint32_t>(i);
        BridgeJobCopy holds;
        holds.wakeUps = true;
        holds.control = options.control;
        // The group file names what jobForBridge returns for this member, not the caller's own job
        // path.
        jobs.push_back(jobForBridge(member.job, options.jobPaths[i], holds));
    }
    const std::string file = makePrivateFile(group.file, groupFileText(group, jobs, options.threads));
    if (file.empty())
        return failed(group, RenderEnd::bridgeFailed, "cannot write the group file: " + group.file.notWritten);

    LineHandler onLine;
    // The handler is copied into the lambda, because the bridge goes on giving lines after this
    // call, when `options` may be gone.
    if (options.onLine)
        onLine = [handler = options.onLine](const std::string& line) {
            std::string rest;
            if (const std::optional<std::uint32_t> member = lines::readMemberLine(line, rest))
                handler(*member, rest);
            else
                handler(0, line);
        };
    const std::vector<std::string> arguments{"--group", file, "--shm", group.block.mapping.name, "--parent",
                                             std::to_string(currentProcessId())};
    if (!startBridge(group.bridge, plan, arguments, onLine))
        return failed(group, RenderEnd::bridgeFailed, "cannot start the bridge " + options.bridgePath);

    // Both signs are needed: the word comes through shared memory and can be seen before the
    // bridge's lines have been read. Once the group's ready line is in, the lines written before
    // it are in as well, and linesByMember below depends on them.
    switch (waitUntilReady(group.bridge, options.readyTimeoutMs, options.stopRequested, [&group] {
        return loadWord(group.block.mapping.view, GroupWord::ready) == 1 && sawGroupReadyLine(group.bridge);
    })) {
    case ReadyWait::ready:
        break;
    case ReadyWait::stopped:
        return failed(group, RenderEnd::interrupted, "interrupted");
    case ReadyWait::ended:
        return failed(group, group.bridge.exit.crashed ? RenderEnd::crashed : RenderEnd::bridgeFailed,
                      describeBridgeEnd(group.bridge));
    case ReadyWait::timedOut:
        // The member whose chain was loading: it holds the plug-in that hangs.
        for (std::size_t i = 0; i < members.size(); ++i)
            if (loadWord(memberView(group.block.mapping.view, static_cast<std::uint32_t>(i)), MemberWord::busy) != 0)
                group.loadingMember = i;
        return failed(group, RenderEnd::hung,
                      "the group bridge did not get ready within " + durationText(options.readyTimeoutMs) +
                          (group.loadingMember ? " (member " + std::to_string(*group.loadingMember + 1) + " was loading)"
                                               : std::string()));
    }
    const std::vector<std::vector<std::string>> lines = linesByMember(group.bridge, members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        // A member that is not ready does not fail the group: its session just gets no report, and
        // the caller finds out through memberReady.
        if (!memberReady(group, i))
            continue;
        readFirstReport(*members[i], options.jobPaths[i]);
        readReadyLines(*members[i], lines[i]);
    }
    return {};
}

ChildExit closeGroupSession(GroupSession& group, int timeoutMs)
{
    requestGroupStop(group.block);
    // A bridge that has already ended skips the wait, and its recorded exit is what the caller
    // gets.
    if (bridgeRunning(group.bridge) && !waitBridge(group.bridge, timeoutMs))
        killBridge(group.bridge);
    removeMembers(group);
    removeGroupBlock(group.block);
    removePrivateJobFile(group.file);
    return group.bridge.exit;
}

}  // namespace tarvo::client
