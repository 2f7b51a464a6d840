// One chain served through one audio block: everything a single-chain bridge
// does for its block, and what a group bridge does for each of its members.
// Opening a member reads its job, attaches and checks its block, loads and
// prepares its chain and says it is ready; serving it is one step at a time
// that never waits (serveStep), so a loop of one and a group's threads call
// the very same step.
#pragma once

#include "bridge/control_channel.h"
#include "bridge/loop_stats.h"
#include "bridge/shared_block.h"
#include "bridge/stand_in.h"
#include "engine/tarvo_engine.h"
#include "platform/named_mapping.h"
#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

enum BridgeExitCode : int {
    exitNormal = 0,          // running cleared or the engine process gone
    exitUnreadableJob = 1,   // also the usage error
    exitBadBlock = 2,        // missing, not initialised in time, wrong shape
    exitNoHeartbeat = 3,     // the heartbeat thread could not be started
};

// How long an empty input ring is waited on: the protocol's 1 ms, or, for an
// engine that promised its wake-ups, long (a wake it forgot costs latency,
// never a hang).
constexpr std::int64_t idleSleepNanos = 1000000;
constexpr std::int64_t wakeUpsIdleNanos = 100000000;

// How often the loop's thread, the plug-ins' message thread, runs the
// messages waiting for it (what a plug-in posted to finish loading, its
// timers), and how many at the most each time. While it does, the stand-in
// serves the blocks.
constexpr std::int64_t messagePumpNanos = 20000000;
constexpr std::size_t messagesPerPump = 64;

// The state of one serving run.
struct Serving {
    std::uint8_t* view = nullptr;
    TarvoEngine* engine = nullptr;
    WakeEvents wake;  // Windows: the engine's wake-up events, if it made them
    std::int64_t idleWaitNanos = idleSleepNanos;
    std::uint32_t blockFrames = 0;
    std::uint32_t currentRate = 0;
    std::uint32_t currentBlock = 0;
    std::uint32_t inMask = 0;
    std::uint32_t outMask = 0;
    std::uint64_t framesOut = 0;  // since attach (progress entries carry the low 32 bits)
    std::uint32_t rejectedRate = 0;
    std::uint32_t rejectedBlock = 0;
    bool haveRejected = false;
    ControlChannel* control = nullptr;  // parameters moved while serving, when the engine asked
    // Serves the blocks while this thread answers a request (null: the
    // request is answered in place, and the blocks wait for it).
    StandIn* standIn = nullptr;
    // A group's member: the engine's flag that it waits on outWrite (else
    // it waits on the group's completion, and a wake would be wasted).
    std::uint32_t* engineWaiting = nullptr;
    std::int32_t jobSampleRate = 0;
    std::int32_t jobBlockSize = 0;
    LoopStats stats;
    bool batchEnded = false;  // a batch served since followBatches last ran
    bool batchUncounted = false;  // ... and not yet counted by countBatch
    std::int64_t nextPumpAt = 0;  // steadyNanos of the next run of waiting messages
    float batchLeft[4 * slotFrames] = {};
    float batchRight[4 * slotFrames] = {};
};

struct Member {
    NamedMapping mapping;  // the engine's audio block, opened by name
    ControlChannel control;
    TarvoEngine engine;
    bool engineMade = false;
    std::unique_ptr<Serving> serving;  // large: the staging buffers are 8 KiB
};

// Everything up to `ready` = 1 and its line. exitNormal when the member
// serves; otherwise the exit code, its line said, and nothing held.
int openMember(Member& member, const std::string& jobPath, const std::string& blockName);

// Serving ends: `ready` back to 0, and an engine asleep on outWrite learns
// it at once.
void stopServing(Member& member);

// After stopServing (and the heartbeat's end): the chain released, the
// block given back. The engine itself goes with destroyMemberEngine.
void closeMember(Member& member);
void destroyMemberEngine(Member& member);

// What one serving step found.
struct Step {
    enum Kind { served, idle, outputFull } kind = idle;
    std::uint32_t inWrite = 0;  // the words as the step read them, for a wait on them
    std::uint32_t outRead = 0;
};

// Serves what the block has pending: a format request, a control request,
// the messages waiting for the plug-ins' message thread (pumpMessages),
// and one batch when input is pending and the output ring takes all of it.
// Never waits: whoever runs the step decides how to wait for the next.
Step serveStep(Serving& s);

// The step in its three parts, for a group: what must run on the bridge's
// main thread before a batch (a format request prepares the plug-ins, a
// request asks them for their state or a parameter, while the stand-in
// serves the blocks), the batch itself (any thread; none while a new format
// waits to be prepared), and the main thread's part after (a plug-in's new
// latency, the lines).
void serveBetweenBatches(Serving& s);
Step serveBatch(Serving& s);
void followBatches(Serving& s);

// The batch just served, counted (the performance line every so many): by
// followBatches, or by the stand-in for each batch it serves, so that the
// line's count is every batch's whichever thread served it.
void countBatch(Serving& s);

// Runs the messages waiting for this thread, the plug-ins' message thread,
// at most every messagePumpNanos; the stand-in of `s` serves meanwhile
// where they may take long. The thread's queue is the process's: a group
// runs it once a pass, for every member.
void pumpMessages(Serving& s);

}  // namespace tarvo
