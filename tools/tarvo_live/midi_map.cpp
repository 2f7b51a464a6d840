/*
 * Turns the text of one --map option into a MidiMapping. The part before the first equals sign is
 * read as pairs of a word and a number, the part after it as a slot and a parameter name.
 */
#include "midi_map.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tarvo::live {

namespace {

// The whole text must be a decimal number in low..high: "7x" fails on the leftover character, an
// overflow on errno. On failure value is left alone.
bool numberIn(const std::string& text, int low, int high, int& value)
{
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool parseMidiMapping(const std::string& text, MidiMapping& mapping, std::string& error)
{
    // Set in advance so that each early return already carries the reason; only success clears it.
    error = "--map takes \"[ch N] cc C = SLOT:NAME\", not " + text;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos)
        return false;
    std::istringstream source(text.substr(0, equals));
    std::string word, number;
    mapping = MidiMapping{};
    bool haveController = false;
    while (source >> word) {
        if (!(source >> number))
            return false;
        // The channel must come before the controller, and nothing may follow it.
        if (word == "ch" && !haveController) {
            if (!numberIn(number, 1, 16, mapping.channel))
                return false;
        } else if (word == "cc" && !haveController) {
            if (!numberIn(number, 0, 127, mapping.controller))
                return false;
            haveController = true;
        } else {
            return false;
        }
    }
    const std::string target = trimmed(text.substr(equals + 1));
    // Only the first colon splits, so "0:EQ: Gain" gives slot 0 and the name "EQ: Gain".
    const std::size_t colon = target.find(':');
    int slot = 0;
    if (!haveController || colon == std::string::npos || !numberIn(trimmed(target.substr(0, colon)), 0, 1 << 20, slot))
        return false;
    mapping.slot = static_cast<std::uint32_t>(slot);
    mapping.name = trimmed(target.substr(colon + 1));
    if (mapping.name.empty())
        return false;
    error.clear();
    return true;
}

}  // namespace tarvo::live
