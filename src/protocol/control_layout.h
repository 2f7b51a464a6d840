/// @file
/// Layout of the control block, an addition beside the shared audio block for
/// an engine that moves parameters while the chain plays. The engine creates
/// it as "NAME.ctl" (NAME: the audio block's name) before it starts the
/// bridge, and says so in the job ("control": true). Shared word for word by
/// the bridge and the engine side; plain constants only.
///
/// @verbatim
///   header       64 words, each 32-bit little-endian at 4 × index (ControlWord)
///   changes      changeCapacity records, engine → bridge (record_ring.h)
///   values       valueCapacity records, bridge → engine
///   request text requestTextBytes bytes, engine → bridge
///   answer text  answerTextBytes bytes, bridge → engine
/// @endverbatim
#pragma once

#include "protocol/record_ring.h"

#include <cstddef>
#include <cstdint>

namespace tarvo {

/// What ControlWord::magic holds once the engine has initialised the block
/// ("TRXC" in memory).
constexpr std::uint32_t controlMagic = 0x43585254u;
/// The version an engine writes into ControlWord::version. Version 2 adds
/// requestStarted; a bridge serves an engine of either.
constexpr std::uint32_t controlVersion = 2;
/// The oldest version a bridge still serves.
constexpr std::uint32_t oldestControlVersion = 1;
/// Records of the change ring (a power of two).
constexpr std::uint32_t changeCapacity = 4096;
/// Records of the value ring (a power of two).
constexpr std::uint32_t valueCapacity = 4096;
/// Bytes of the request text area (UTF-8).
constexpr std::size_t requestTextBytes = 4096;
/// Bytes of the answer text area (UTF-8).
constexpr std::size_t answerTextBytes = 4096;

/// The control block's header words, by index; each 32-bit, little-endian,
/// at 4 × index, with one writer, named first. Read and write them with
/// loadWord and storeWord (word_access.h).
enum class ControlWord : std::uint32_t {
    magic = 0,            ///< Engine: controlMagic, written last.
    version = 1,          ///< Engine: controlVersion.
    changeCapacity = 2,   ///< Engine: must equal changeCapacity.
    valueCapacity = 3,    ///< Engine: must equal valueCapacity.
    changeWrite = 4,      ///< Engine: the change ring's write counter.
    changeRead = 5,       ///< Bridge: the change ring's read counter.
    changeRefused = 6,    ///< Engine: changes it could not write, the ring being full.
    changeIgnored = 7,    ///< Bridge: changes it threw away as unusable (slot, index, value or frame).
    changeLate = 8,       ///< Bridge: changes for a block already served, applied at once.
    valueWrite = 9,       ///< Bridge: the value ring's write counter.
    valueRead = 10,       ///< Engine: the value ring's read counter.
    valueOverwritten = 11,  ///< Bridge: values written over before the engine read them.
    requestCount = 12,    ///< Engine: one more for each request, once its words and text are written.
    answerCount = 13,     ///< Bridge: equals requestCount once that request is answered.
    requestKind = 14,     ///< Engine: ControlRequest.
    requestSlot = 15,     ///< Engine: the chain slot the request is about.
    requestIndex = 16,    ///< Engine: the parameter index the request is about.
    requestTextLength = 17,  ///< Engine: bytes of request text.
    answerStatus = 18,    ///< Bridge: ControlAnswer.
    answerIndex = 19,     ///< Bridge: the parameter index found.
    answerValue = 20,     ///< Bridge: a float's bits (a normalised value).
    answerTextLength = 21,  ///< Bridge: bytes of answer text.
    attached = 22,        ///< Bridge: 1 once it serves the control block.
    /// Engine (version 2): the number a request will have, stored before any
    /// of its words and text, which then go out after a release fence; once
    /// they are written, requestCount takes the same number. A bridge that
    /// reads a request's words and then finds a later number here has read
    /// words of the next request over the last one, and drops it unanswered
    /// (its engine gave up on it: it is asking the next one).
    requestStarted = 23,
};
/// Words in the control block's header, the unused ones included.
constexpr std::size_t controlHeaderWords = 64;

/// Where a value came from (ParameterRecord::origin of a value record).
enum class ValueOrigin : std::uint32_t {
    engine = 1,      ///< A change from the change ring, as applied.
    automation = 2,  ///< The job's automation.
    plugin = 3,      ///< The plug-in itself (a preset, a linked parameter, its own editor).
};

/// What a request asks (ControlWord::requestKind); the bridge answers between
/// two batches, on its own thread, never inside one. Requests go one at a
/// time, off the audio thread.
enum class ControlRequest : std::uint32_t {
    /// Text: a path. The bridge writes a job file of the chain as it plays:
    /// each loaded slot's state as preset_b64, and bypass.
    saveState = 1,
    /// Slot; text: a parameter's name. Answers answerIndex, answerValue (now),
    /// and as answer text the value now in the plug-in's units.
    findParameter = 2,
    /// Slot, index; text: a value in the plug-in's units. Answers answerValue.
    valueForText = 3,
    /// Slot, index. Answers answerValue (now); answer text: the parameter's
    /// name, a line end, the value now in the plug-in's units, a line end, its
    /// label.
    readParameter = 4,
};

/// How the bridge answered a request (ControlWord::answerStatus).
enum class ControlAnswer : std::uint32_t {
    done = 0,             ///< Answered; the answer words and text hold the result.
    noSuchSlot = 1,       ///< Out of range, or no plug-in loaded there.
    noSuchParameter = 2,  ///< The slot's plug-in has no such parameter.
    valueRefused = 3,     ///< The plug-in cannot read the text.
    cannotWrite = 4,      ///< saveState: the file could not be written.
    badRequest = 5,       ///< An unknown kind, or a text too long.
};

/// Where the change ring's records start (after the header).
constexpr std::size_t changeRingOffset = controlHeaderWords * 4;
/// Where the value ring's records start.
constexpr std::size_t valueRingOffset = changeRingOffset + changeCapacity * recordBytes;
/// Where the request text starts.
constexpr std::size_t requestTextOffset = valueRingOffset + valueCapacity * recordBytes;
/// Where the answer text starts.
constexpr std::size_t answerTextOffset = requestTextOffset + requestTextBytes;
/// Size of the control block, in bytes (270592); the engine creates it
/// exactly this large.
constexpr std::size_t controlBlockBytes = answerTextOffset + answerTextBytes;

static_assert(controlBlockBytes == 270592);

/// The control block's name beside the audio block's: NAME + ".ctl".
inline constexpr const char* controlBlockSuffix = ".ctl";

}  // namespace tarvo
