/// @file
/// A MIDI event in the control block's change ring: a ParameterRecord whose
/// `slot` is midiEventSlot. It goes to every slot of the chain with a MIDI
/// input, at its block and frame, in the order the ring holds it. An older
/// bridge, which knows no such slot, drops the record and counts it in
/// ControlWord::changeIgnored; nothing else changes for it.
#pragma once

#include "protocol/record_ring.h"

#include <cstdint>

namespace tarvo {

/// ParameterRecord::slot of a MIDI event.
constexpr std::uint32_t midiEventSlot = 0xffffffffu;

/// A channel message of two or three bytes (no SysEx, no system message).
struct MidiBytes {
    std::uint8_t bytes[3] = {0, 0, 0};  ///< The status byte first, then the data bytes; unused ones 0.
    std::uint8_t size = 0;              ///< Bytes used: 2 or 3.
};

/// The bytes a channel message with this status byte has (2 or 3); 0 for a
/// byte that is no status of a channel message.
constexpr std::uint8_t channelMessageSize(std::uint8_t status)
{
    if (status < 0x80 || status >= 0xf0)
        return 0;
    const std::uint8_t kind = status & 0xf0;
    return kind == 0xc0 || kind == 0xd0 ? 2 : 3;
}

/// A record's `index` for `midi`: the bytes in its low three bytes, the
/// size in the top one.
constexpr std::uint32_t packMidi(const MidiBytes& midi)
{
    return std::uint32_t{midi.bytes[0]} | std::uint32_t{midi.bytes[1]} << 8 | std::uint32_t{midi.bytes[2]} << 16 |
           std::uint32_t{midi.size} << 24;
}

/// The event a record carries; false for one that holds no whole channel
/// message (a wrong size, a data byte with its top bit set): such a record
/// is dropped and counted.
constexpr bool unpackMidi(std::uint32_t index, MidiBytes& midi)
{
    midi.bytes[0] = static_cast<std::uint8_t>(index);
    midi.bytes[1] = static_cast<std::uint8_t>(index >> 8);
    midi.bytes[2] = static_cast<std::uint8_t>(index >> 16);
    midi.size = static_cast<std::uint8_t>(index >> 24);
    if (midi.size == 0 || midi.size != channelMessageSize(midi.bytes[0]))
        return false;
    for (std::uint8_t i = midi.size; i < 3; ++i)
        if (midi.bytes[i] != 0)
            return false;
    return (midi.bytes[1] & 0x80) == 0 && (midi.bytes[2] & 0x80) == 0;
}

}  // namespace tarvo
