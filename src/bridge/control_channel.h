// The bridge's side of the control block (protocol/control_layout.h), for an
// engine that asked for it in the job ("control": true): parameter changes
// in, at their block and frame; values out; requests answered between two
// batches. Nothing the engine writes there is trusted: a change that names
// no parameter, holds no value in 0..1 or a frame beyond its block is
// counted and dropped, and the loop says so in one line now and then.
#pragma once

#include "engine/tarvo_engine.h"
#include "platform/named_mapping.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tarvo {

struct ControlCounts {
    std::uint32_t unusable = 0;  // no plug-in in the slot, no such parameter, or a value outside 0..1
    std::uint32_t frame = 0;     // a frame beyond its block
    std::uint32_t block = 0;     // a block further ahead than an engine can post
    std::uint32_t late = 0;      // for a block already served: applied at once
};

struct ControlChannel {
    NamedMapping mapping;        // NAME.ctl, while it is open
    std::uint8_t* view = nullptr;    // null: no control block this bridge serves
    std::uint32_t version = 0;       // the engine's control block version
    std::uint32_t requestTaken = 0;  // the last requestCount taken up
    std::thread writer;              // a state file being written
    std::atomic<bool> writing{false};  // until the writer has answered: no other request is taken
    ControlCounts counts;
    ControlCounts said;              // as of the last line
    std::int64_t lastLine = 0;
};

// Opens "NAME.ctl" and checks its shape. False, with one line, when the job
// asked for it and it is not usable; the audio block then serves alone.
bool attachControl(ControlChannel& control, const std::string& blockName);

// Joins the writer, marks the block unserved and unmaps it.
void detachControl(ControlChannel& control);

// Before a batch of `blocks` blocks of `blockFrames` frames, the first of
// which had sequence number `firstBlock`: hands the engine every change
// meant for them (or for blocks already gone), in the order written, and
// tells the engine side each one as a value. Changes for later blocks wait.
void takeChanges(ControlChannel& control, TarvoEngine& engine, std::uint32_t firstBlock, std::uint32_t blocks,
                 std::uint32_t blockFrames, std::uint32_t newestPosted);

// After a batch: the values that moved without a change of the engine's.
void publishValues(ControlChannel& control, TarvoEngine& engine, std::uint32_t lastBlock, std::uint32_t blockFrames);

// True when a request waits to be taken up (and no state file is being
// written for the last one).
bool requestWaiting(const ControlChannel& control);

// Between batches: answers a request waiting, if any.
void answerRequest(ControlChannel& control, TarvoEngine& engine, std::int32_t jobSampleRate,
                   std::int32_t jobBlockSize);

// At most once a second: one line when changes were dropped or late since.
void sayControlCounts(ControlChannel& control, std::int64_t now);

}  // namespace tarvo
