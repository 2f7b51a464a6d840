/*
 * Sorts tracks into bridge processes, opens a chain for each track and a supervisor for each
 * shared bridge, and drives them all from one audio callback. The plan is made of track indices;
 * openLiveRack uses it first to decide which chains open without a supervisor, then to build the
 * groups. In the callback, processRack posts the inputs, rings and waits once per group, then
 * collects the outputs. It keeps its list of groups in the rack itself, so two calls on one rack
 * must not overlap.
 */
#include "client/detail/live_rack.h"

#include "client/group_block.h"
#include "client/wine_bridge.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"

#include <algorithm>
#include <map>
#include <set>

namespace tarvo::client {

namespace {

// What chains must have alike to share a bridge process.
std::string bridgeKey(const LiveOptions& options)
{
    // The newlines keep neighbouring fields apart: without them, rate 44100 with block 256 would
    // read the same as rate 441002 with block 56.
    return options.bridgePath + '\n' + std::to_string(options.sampleRate) + '\n' + std::to_string(options.blockSize) +
           '\n' + options.blockPrefix + '\n' + (options.control ? "control" : "");
}

// The set of plug-ins a job's chain loads: each slot's type and path,
// sorted, each once. A job that cannot be read has a set of its own.
std::string pluginSetOf(const std::string& jobPath)
{
    const std::string text = readJobText(jobPath);
    // The path keeps different unreadable jobs apart, while tracks naming the same one still get
    // equal keys.
    if (text.empty())
        return "unreadable:" + jobPath;
    // Order and repeats drop out, so a chain of A, B, A gets the same key as one of B, A. Bypassed
    // slots do not count, so chains with nothing but bypassed slots all share the empty key.
    std::set<std::string> plugins;
    for (const ChainSlot& slot : parseChainSlots(extractChainText(text)))
        if (!slot.bypass)
            plugins.insert(slot.kind + ':' + slot.path);
    std::string key;
    for (const std::string& plugin : plugins)
        key += plugin + '\n';
    return key;
}

}  // namespace

bool parseIsolation(const std::string& text, RackIsolation& isolation)
{
    if (text == "individually")
        isolation.mode = Isolation::individually;
    else if (text == "by-plugin" || text == "by_plugin")
        isolation.mode = Isolation::byPlugin;
    else if (text == "together")
        isolation.mode = Isolation::together;
    else {
        // Digits only, so signs and spaces are refused, and at most three of them, which keeps
        // stoul from throwing. "007" passes as 7; "0" gets through here and is refused by the
        // range check below. On false, isolation is left as it was.
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const std::uint32_t size = static_cast<std::uint32_t>(std::stoul(text));
        if (size < 1 || size > groupMemberLimit)
            return false;
        isolation.mode = Isolation::groupsOf;
        isolation.groupSize = size;
    }
    return true;
}

std::vector<std::vector<std::size_t>> planIsolation(const std::vector<LiveOptions>& tracks,
                                                    const RackIsolation& isolation)
{
    std::vector<std::vector<std::size_t>> plan;
    // With groups of two, five tracks of equal key become {0,1}, {2,3}, {4}. With keys A, B, A and
    // room to spare, the plan is {0,2}, {1}.
    std::map<std::string, std::size_t> open;  // key → its group in `plan` still taking members
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const LiveOptions& options = tracks[i];
        if (isolation.mode == Isolation::individually || runsUnderWine(options.bridgePath)) {
            // Not entered in `open`, so no later track can join this one.
            plan.push_back({i});
            continue;
        }
        std::string key = bridgeKey(options);
        if (isolation.mode == Isolation::byPlugin)
            key += '\n' + pluginSetOf(options.jobPath);
        // A groupSize of 0 counts as 1. The other modes are capped too: "together" makes a further
        // group once one holds groupMemberLimit tracks.
        const std::size_t limit = isolation.mode == Isolation::groupsOf ? std::max<std::uint32_t>(isolation.groupSize, 1)
                                                                         : groupMemberLimit;
        const auto found = open.find(key);
        if (found != open.end() && plan[found->second].size() < limit) {
            plan[found->second].push_back(i);
            continue;
        }
        // Replaces the entry of a full group, so later tracks with this key go to the new one.
        open[key] = plan.size();
        plan.push_back({i});
    }
    return plan;
}

// Raises every flag before any member is destroyed, so that one supervisor's shutdown does not
// have to finish before the next begins. A chain's flag also ends the wait in retire for a call
// still marked busy.
LiveRack::~LiveRack()
{
    for (const LiveChainHandle& chain : chains)
        chain->stopping.store(true);
    for (const std::unique_ptr<LiveGroup>& group : groups)
        group->stopping.store(true);
}

// Defined here because LiveRack is an incomplete type in the public header, where a delete could
// not run its destructor.
void LiveRackCloser::operator()(LiveRack* rack) const
{
    delete rack;
}

LiveRackHandle openLiveRack(const std::vector<LiveOptions>& tracks, std::string& error,
                            const RackIsolation& isolation)
{
    LiveRackHandle rack(new LiveRack());
    const std::vector<std::vector<std::size_t>> plan = planIsolation(tracks, isolation);
    std::vector<bool> grouped(tracks.size(), false);
    for (const std::vector<std::size_t>& members : plan)
        if (members.size() > 1)  // a group of one is a bridge of its own
            for (const std::size_t i : members)
                grouped[i] = true;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Grouped chains get false here, since startLiveGroup needs members without a supervisor
        // of their own.
        LiveChainHandle chain = openLiveChain(tracks[i], error, !grouped[i]);
        if (!chain) {
            error = "track " + std::to_string(i + 1) + ": " + error;
            return nullptr;  // the chains opened so far close with the rack
        }
        rack->chains.push_back(std::move(chain));
    }
    // Runs only once every chain is open, so a track that fails to open returns before any group
    // has started.
    for (const std::vector<std::size_t>& members : plan) {
        if (!grouped[members.front()])
            continue;
        auto group = std::make_unique<LiveGroup>();
        for (const std::size_t i : members) {
            group->members.push_back(rack->chains[i].get());
            group->tracks.push_back(i + 1);
        }
        group->threads = isolation.threads;
        // The supervisor is given the group itself; moving the unique_ptr into the rack afterwards
        // does not change the group's address.
        startLiveGroup(*group);
        rack->groups.push_back(std::move(group));
    }
    // There can be at most one entry per chain, so with this room processRack's push_back never
    // allocates on the audio thread.
    rack->rung.reserve(tracks.size());
    return rack;
}

void processRack(LiveRack& rack, const RackTrack* tracks, std::uint32_t frames)
{
    // One start time for all chains, so a track posted late in the loop gets no later deadline for
    // it.
    const std::int64_t callStart = steadyNanos();
    for (std::size_t i = 0; i < rack.chains.size(); ++i)
        postLive(*rack.chains[i], tracks[i].inLeft, tracks[i].inRight, frames, callStart, false);
    // One ring per group bridge, once every member has its input.
    rack.rung.clear();
    for (const LiveChainHandle& chain : rack.chains) {
        const LiveCall& call = chain->call;
        if (call.live == nullptr || call.live->session.block.groupView == nullptr)
            continue;
        std::uint8_t* view = call.live->session.block.groupView;
        const bool wait = chain->options.mode == LiveMode::synchronous;
        auto same = std::find_if(rack.rung.begin(), rack.rung.end(), [view](const RungGroup& g) { return g.view == view; });
        if (same == rack.rung.end()) {
            rack.rung.push_back(RungGroup{view, 0, call.deadline, wait});  // within the reserved room
        } else {
            // The shared wait must not outlast any member's deadline: with 3 ms and 5 ms it ends
            // at 3 ms. One synchronous member is enough to make the group wait.
            same->deadline = std::min(same->deadline, call.deadline);
            same->wait = same->wait || wait;
        }
    }
    // A loop of its own, ahead of the waits: waiting right after each ring would hold back the
    // next group until the previous one had finished.
    for (RungGroup& group : rack.rung)
        group.rung = ringDoorbell(group.view);
    // One wait per group for all its members' output; each member's own
    // collect then finds it there (or waits on its own block to the same
    // deadline where words do not wake across processes).
    for (const RungGroup& group : rack.rung)
        if (group.wait)
            waitForCompletion(group.view, group.rung, group.deadline);
    for (std::size_t i = 0; i < rack.chains.size(); ++i)
        collectLive(*rack.chains[i], tracks[i].outLeft, tracks[i].outRight);
}

std::size_t rackTracks(const LiveRack& rack)
{
    return rack.chains.size();
}

LiveChain& rackChain(LiveRack& rack, std::size_t track)
{
    // Throws std::out_of_range when `track` is not below rackTracks.
    return *rack.chains.at(track);
}

void requestRackFormat(LiveRack& rack, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    for (const LiveChainHandle& chain : rack.chains)
        requestLiveFormat(*chain, sampleRate, blockSize);
}

}  // namespace tarvo::client
