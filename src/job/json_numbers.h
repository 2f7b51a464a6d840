// Numbers in a job's JSON text, read as the job writes them: the bytes a
// number may hold, JSON's own number grammar, a neutral copy of a text for
// a reader that cannot take every number, and a number's value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// A byte that may stand in a number's text (digits, sign, point, exponent).
bool isNumberByte(char c);

// JSON's number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view token);

// Debian's RapidJSON refuses a number beyond the range of a double ("number
// too big") even when asked for numbers as text, and then the whole chain
// would be lost for one member. So in a copy of the text every valid number
// outside strings becomes a 0 padded with spaces to its length: the reader
// still checks everything else, and byte offsets stay as they were; the few
// members read as numbers take their text from the job itself, by offset.
std::string withNeutralNumbers(std::string_view text);

// A JSON number's text as the nearest double: one too small for a double
// is 0 (of its sign), as every JSON reader has it; one too large for a
// double is refused (nothing).
std::optional<double> finiteNumber(std::string_view text);

// The shortest text that reads back as exactly this double.
std::string shortestText(double value);

}  // namespace tarvo
