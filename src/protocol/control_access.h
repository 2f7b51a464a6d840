/// @file
/// The one way into a mapped control block's words and rings, for the bridge
/// and the engine side alike (see control_layout.h).
#pragma once

#include "protocol/control_layout.h"
#include "protocol/word_access.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo {

/// The change ring (engine → bridge, refuses when full) of the mapped control
/// block `view`: where it lives, not a copy. The ring is only valid while
/// the mapping is. The engine is its one producer (pushRecord, from its
/// audio thread if it likes), the bridge its one consumer. Allocation-free.
inline RecordRing changeRing(const std::uint8_t* view)
{
    std::uint8_t* base = const_cast<std::uint8_t*>(view);
    return RecordRing{base + changeRingOffset, changeCapacity, wordAddress(view, ControlWord::changeWrite),
                      wordAddress(view, ControlWord::changeRead)};
}

/// The value ring (bridge → engine, overwrites its oldest record) of the
/// mapped control block `view`, valid while the mapping is. The bridge is
/// its one producer (overwriteRecord), the engine its one consumer
/// (takeRecord). Allocation-free.
inline RecordRing valueRing(const std::uint8_t* view)
{
    std::uint8_t* base = const_cast<std::uint8_t*>(view);
    return RecordRing{base + valueRingOffset, valueCapacity, wordAddress(view, ControlWord::valueWrite),
                      wordAddress(view, ControlWord::valueRead)};
}

/// The request text (`request` true) or the answer text as it stands, cut to
/// its area whatever length the other side wrote. Read it only while the
/// other side is not writing (between requestCount and answerCount).
/// Allocates the string: not for an audio thread.
inline std::string controlText(const std::uint8_t* view, bool request)
{
    const std::uint32_t length = loadWord(view, request ? ControlWord::requestTextLength : ControlWord::answerTextLength,
                                             std::memory_order_acquire);
    const std::size_t limit = request ? requestTextBytes : answerTextBytes;
    const char* at = reinterpret_cast<const char*>(view + (request ? requestTextOffset : answerTextOffset));
    return std::string(at, std::min<std::size_t>(length, limit));
}

/// Writes the request text (`request` true) or the answer text, then its
/// length with release ordering; false, and nothing written, when it does
/// not fit. Write it only while the other side is not reading it (before
/// requestCount, or before answerCount, takes the request's number).
/// Allocation-free; a copy of up to 4096 bytes.
inline bool setControlText(std::uint8_t* view, bool request, const std::string& text)
{
    const std::size_t limit = request ? requestTextBytes : answerTextBytes;
    if (text.size() > limit)
        return false;
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(view + (request ? requestTextOffset : answerTextOffset)));
    storeWord(view, request ? ControlWord::requestTextLength : ControlWord::answerTextLength,
                 static_cast<std::uint32_t>(text.size()), std::memory_order_release);
    return true;
}

}  // namespace tarvo
