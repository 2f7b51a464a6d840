/*
 * Settles where a wrapper's ports sit and what they are called. portLayout derives the indices
 * from its three arguments alone, so two callers that pass the same ones agree on every port.
 * assignPortNames fills the four name fields of the controls in place, with symbolOf making the
 * characters valid and uniqueSymbol resolving clashes.
 */
#include "wrap/port_layout.h"

#include <set>

namespace tarvo::wrap {

const char* const fixedPortSymbols[8] = {"in_l", "in_r", "midi_in", "out_l", "out_r", "latency", "enabled", "freewheel"};

// An effect without MIDI and with 3 controls gets inputs 0 and 1, outputs 2 and 3, latency 4,
// enabled 5, free-wheeling 6, controls 7 to 9, shown values 10 to 12 and a count of 13; midiIn
// stays noPort.
PortLayout portLayout(bool instrument, bool midiInput, std::size_t controls)
{
    PortLayout layout;
    std::uint32_t next = 0;
    if (!instrument) {
        layout.inLeft = next++;
        layout.inRight = next++;
    }
    if (instrument || midiInput)
        layout.midiIn = next++;
    layout.outLeft = next++;
    layout.outRight = next++;
    layout.latency = next++;
    layout.enabled = next++;
    layout.freeWheeling = next++;
    layout.firstControl = next;
    layout.firstShown = next + static_cast<std::uint32_t>(controls);
    layout.count = layout.firstShown + static_cast<std::uint32_t>(controls);
    return layout;
}

std::string symbolOf(const std::string& text)
{
    std::string symbol;
    // A gap is held back until the next usable character, so a run of others gives one '_' and
    // none lands at either end: "2nd -- Gain!" becomes "2nd_gain", then "p_2nd_gain".
    bool gap = false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit) {
            if (gap && !symbol.empty())
                symbol += '_';
            gap = false;
            symbol += letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        } else {
            gap = true;
        }
    }
    if (symbol.empty())
        return "p";
    if (symbol[0] >= '0' && symbol[0] <= '9')
        symbol.insert(0, "p_");
    return symbol;
}

namespace {

// `base`, or base_2, base_3 ... where it is taken.
std::string uniqueSymbol(const std::string& base, std::set<std::string>& taken)
{
    std::string symbol = base;
    for (int n = 2; taken.count(symbol) != 0; ++n)
        symbol = base + "_" + std::to_string(n);
    taken.insert(symbol);
    return symbol;
}

}  // namespace

void assignPortNames(std::vector<ControlDescription>& controls, std::size_t slots)
{
    // Starting from the fixed symbols makes a parameter called "Latency" come out as "latency_2".
    std::set<std::string> taken(std::begin(fixedPortSymbols), std::end(fixedPortSymbols));
    for (ControlDescription& control : controls) {
        const std::string slotNumber = std::to_string(control.slot + 1);
        control.symbol = uniqueSymbol((slots > 1 ? "s" + slotNumber + "_" : std::string()) + symbolOf(control.name), taken);
        const std::string name = control.name.empty() ? "Parameter " + std::to_string(control.index) : control.name;
        control.portName = slots > 1 ? slotNumber + ": " + name : name;
    }
    // After every input's, so that an input keeps its symbol whatever the
    // outputs are called.
    for (ControlDescription& control : controls) {
        // Built on the symbol that is already unique, yet it can still clash: if another input is
        // called "Gain now", the output of "Gain" becomes "gain_now_2".
        control.shownSymbol = uniqueSymbol(control.symbol + "_now", taken);
        control.shownName = control.portName + " (now)";
    }
}

}  // namespace tarvo::wrap
