// The ports of a wrapper plug-in, by index: the same for the description a
// host reads (plugin.ttl) and for the plug-in that serves them. An effect
// has stereo audio in and out, and a MIDI input (an atom sequence) where a
// plug-in of its chain takes MIDI; an instrument has the MIDI input and
// stereo out. Then the latency it reports, its bypass, the host's
// free-wheeling, one control input per parameter, and one control output
// per parameter with the value the plug-in holds now (which it may move
// itself, and which LV2 does not let it write into the input).
#pragma once

#include "wrap/wrap_description.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::wrap {

constexpr std::uint32_t noPort = 0xffffffffu;

struct PortLayout {
    std::uint32_t inLeft = noPort;
    std::uint32_t inRight = noPort;
    std::uint32_t midiIn = noPort;
    std::uint32_t outLeft = 0;
    std::uint32_t outRight = 0;
    std::uint32_t latency = 0;
    std::uint32_t enabled = 0;
    std::uint32_t freeWheeling = 0;
    std::uint32_t firstControl = 0;  // control k is port firstControl + k
    std::uint32_t firstShown = 0;    // its value now is port firstShown + k
    std::uint32_t count = 0;
};

PortLayout portLayout(bool instrument, bool midiInput, std::size_t controls);

// The symbols of the fixed ports; a parameter's never takes one of them.
extern const char* const fixedPortSymbols[8];

// Gives every control its port symbol and the name a host shows: the
// parameter's name made a valid LV2 symbol (letters, digits and '_', not
// starting with a digit), unique among all ports. A chain of more than one
// slot prefixes both by the slot ("s2_threshold", "2: Threshold"). Its
// output of the value now: "threshold_now", "Threshold (now)".
void assignPortNames(std::vector<ControlDescription>& controls, std::size_t slots);

// `text` as the body of a valid LV2 symbol ("Attack (ms)" -> "attack_ms");
// "p" for a text with nothing usable.
std::string symbolOf(const std::string& text);

}  // namespace tarvo::wrap
