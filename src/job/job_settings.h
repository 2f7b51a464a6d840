// The job file: its raw bytes, the two numbers found by a text search for
// their quoted keys, and the fx_chain array text cut out for later parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

constexpr double defaultSampleRate = 44100.0;
constexpr double defaultBlockSize = 256.0;

struct JobSettings {
    std::int32_t jobSampleRate = 44100;
    std::int32_t jobBlockSize = 256;  // always within 32..256
    std::string chainText;            // "[ ... ]" or empty
    // An addition of ours: the engine promises to wake the bridge after
    // every change it makes (see protocol/block_signals.h), so the bridge
    // may sleep long while no input comes.
    bool wakeUps = false;
    // Another: the engine made a control block beside the audio block
    // (protocol/control_layout.h) to move parameters while the chain plays.
    bool control = false;
};

// The file's bytes exactly as stored; empty when it cannot be opened or is empty.
std::string readJobText(const std::string& path);

// The number after the first `"key"` in the text, or `fallback` when that
// first occurrence is not followed by a number that converts.
double lookupJobNumber(std::string_view text, std::string_view key, double fallback);

// True when the first `"key"` in the text is followed (after colons and
// blanks, as a number would be) by the literal true.
bool lookupJobFlag(std::string_view text, std::string_view key);

// The fx_chain array text, brackets included, or empty when there is none.
std::string extractChainText(std::string_view text);

// Where that text stands in the job (length 0: there is none).
struct ChainTextSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};
ChainTextSpan findChainText(std::string_view text);

JobSettings loadJobSettings(std::string_view text);

}  // namespace tarvo
