// A hardware controller on a plug-in knob: "--map 'cc 7 = 0:Master Gain'"
// (optionally "ch 2 cc 7 = ..."), read here; the controller's 0..127 spread
// over the parameter's whole normalised range (0 → 0, 127 → 1), the way a
// host's MIDI learn maps it. The parameter is found by name in each job's
// chain once its bridge serves; the change lands at the MIDI event's frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::live {

struct MidiMapping {
    int channel = 0;         // 1..16; 0: any
    int controller = 0;      // 0..127
    std::uint32_t slot = 0;  // the chain slot
    std::string name;        // the parameter, as the plug-in names it
};

// False, with the reason, for a text that is not a mapping.
bool parseMidiMapping(const std::string& text, MidiMapping& mapping, std::string& error);

// One mapping in one track's chain: the parameter's index once found.
struct MidiTarget {
    MidiMapping mapping;
    std::size_t track = 0;
    std::atomic<std::uint32_t> index{noIndex};
    bool said = false;  // the lookup's failure was said
    static constexpr std::uint32_t noIndex = 0xffffffffu;
};

// The normalised value of a controller's 0..127.
inline float controllerValue(int value)
{
    return static_cast<float>(value < 0 ? 0 : value > 127 ? 127 : value) / 127.0f;
}

// True when a MIDI message (status, controller, value) is this mapping's.
inline bool mappingTakes(const MidiMapping& mapping, std::uint8_t status, std::uint8_t controller)
{
    if ((status & 0xf0) != 0xb0 || controller != mapping.controller)
        return false;
    return mapping.channel == 0 || (status & 0x0f) + 1 == mapping.channel;
}

}  // namespace tarvo::live
