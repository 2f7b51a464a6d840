// Layout of the control block, an addition beside the shared audio block for
// an engine that moves parameters while the chain plays. The engine creates
// it as "NAME.ctl" (NAME: the audio block's name) before it starts the
// bridge, and says so in the job ("control": true). Shared word for word by
// the bridge and the engine side; plain constants only.
//
//   header       64 words, each 32-bit little-endian at 4 × index (ControlWord)
//   changes      changeCapacity records, engine → bridge (record_ring.h)
//   values       valueCapacity records, bridge → engine
//   request text requestTextBytes bytes, engine → bridge
//   answer text  answerTextBytes bytes, bridge → engine
#pragma once

#include "protocol/record_ring.h"

#include <cstddef>
#include <cstdint>

namespace tarvo {

constexpr std::uint32_t controlMagic = 0x43585254u;  // "TRXC" in memory
// Version 2 adds requestStarted; a bridge serves an engine of either.
constexpr std::uint32_t controlVersion = 2;
constexpr std::uint32_t oldestControlVersion = 1;
constexpr std::uint32_t changeCapacity = 4096;
constexpr std::uint32_t valueCapacity = 4096;
constexpr std::size_t requestTextBytes = 4096;
constexpr std::size_t answerTextBytes = 4096;

enum class ControlWord : std::uint32_t {
    magic = 0,            // engine: controlMagic, written last
    version = 1,          // engine: controlVersion
    changeCapacity = 2,   // engine: must equal changeCapacity
    valueCapacity = 3,    // engine: must equal valueCapacity
    changeWrite = 4,      // engine
    changeRead = 5,       // bridge
    changeRefused = 6,    // engine: changes it could not write, the ring being full
    changeIgnored = 7,    // bridge: changes it threw away as unusable (slot, index, value or frame)
    changeLate = 8,       // bridge: changes for a block already served, applied at once
    valueWrite = 9,       // bridge
    valueRead = 10,       // engine
    valueOverwritten = 11,  // bridge: values written over before the engine read them
    requestCount = 12,    // engine: one more for each request, once its words and text are written
    answerCount = 13,     // bridge: equals requestCount once that request is answered
    requestKind = 14,     // engine: ControlRequest
    requestSlot = 15,     // engine
    requestIndex = 16,    // engine
    requestTextLength = 17,  // engine: bytes of request text
    answerStatus = 18,    // bridge: ControlAnswer
    answerIndex = 19,     // bridge
    answerValue = 20,     // bridge: a float's bits
    answerTextLength = 21,  // bridge: bytes of answer text
    attached = 22,        // bridge: 1 once it serves the control block
    // engine (version 2): the number a request will have, stored before any
    // of its words and text, which then go out after a release fence; once
    // they are written, requestCount takes the same number. A bridge that
    // reads a request's words and then finds a later number here has read
    // words of the next request over the last one, and drops it unanswered
    // (its engine gave up on it: it is asking the next one).
    requestStarted = 23,
};
constexpr std::size_t controlHeaderWords = 64;

// Where a value came from.
enum class ValueOrigin : std::uint32_t {
    engine = 1,      // a change from the change ring, as applied
    automation = 2,  // the job's automation
    plugin = 3,      // the plug-in itself (a preset, a linked parameter, its own editor)
};

// What a request asks; the bridge answers between two batches, on its own
// thread, never inside one.
enum class ControlRequest : std::uint32_t {
    saveState = 1,       // text: a path. The bridge writes a job file of the chain as it
                         // plays: each loaded slot's state as preset_b64, and bypass.
    findParameter = 2,   // slot; text: a parameter's name. answerIndex, answerValue (now),
                         // answer text: the value now in the plug-in's units
    valueForText = 3,    // slot, index; text: a value in the plug-in's units. answerValue
    readParameter = 4,   // slot, index. answerValue (now); answer text: the parameter's name,
                         // a line end, the value now in the plug-in's units, a line end, its label
};

enum class ControlAnswer : std::uint32_t {
    done = 0,
    noSuchSlot = 1,       // out of range, or no plug-in loaded there
    noSuchParameter = 2,
    valueRefused = 3,     // the plug-in cannot read the text
    cannotWrite = 4,      // saveState: the file could not be written
    badRequest = 5,       // an unknown kind, or a text too long
};

constexpr std::size_t changeRingOffset = controlHeaderWords * 4;
constexpr std::size_t valueRingOffset = changeRingOffset + changeCapacity * recordBytes;
constexpr std::size_t requestTextOffset = valueRingOffset + valueCapacity * recordBytes;
constexpr std::size_t answerTextOffset = requestTextOffset + requestTextBytes;
constexpr std::size_t controlBlockBytes = answerTextOffset + answerTextBytes;

static_assert(controlBlockBytes == 270592);

// The control block's name beside the audio block's.
inline constexpr const char* controlBlockSuffix = ".ctl";

}  // namespace tarvo
