// Files replaced whole: written under a temporary name beside them and
// renamed, so that a reader never sees half a file and a run stopped half
// way keeps the earlier one.
#pragma once

#include <filesystem>
#include <string>

namespace tarvo::client {

// A new name beside `target` that nobody can guess in advance:
// .NAME.partial-PID-N-RANDOM.EXT (the extension kept, for writers that
// go by it).
std::filesystem::path temporaryPathBeside(const std::filesystem::path& target);

// Writes `text` to a new temporary file (never through a file or link that
// stood there), with the access mode of the file it replaces, flushes it to
// the disk and renames it over `utf8Path`; creates the folder. A path that
// is a symbolic link has the file it points to replaced, and stays a link.
// False, with nothing left behind, when it cannot.
bool replaceFileWith(const std::string& utf8Path, const std::string& text);

}  // namespace tarvo::client
