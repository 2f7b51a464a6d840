// The one owner of a named shared-memory mapping, on both sides: the view it
// maps and, when this process made the name, the name itself. Move-only; it
// unmaps, closes and (made here) removes the name when it goes, on every
// path. The audio block, the control block and the group block each hold one.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

struct NamedMapping {
    std::string name;               // as given; empty while nothing is held
    std::uint8_t* view = nullptr;   // null while nothing is mapped
    PlatformMapping platform;       // the handle behind the view
    bool madeHere = false;          // this process made the name, and removes it

    NamedMapping() = default;
    NamedMapping(NamedMapping&& other) noexcept;
    NamedMapping& operator=(NamedMapping&& other) noexcept;
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;
    ~NamedMapping();
};

// Opens and maps an existing block of at least `size` bytes; never creates,
// resizes or removes one. False (nothing held) when it cannot. Whatever the
// record held before is closed first.
bool openMapping(NamedMapping& mapping, const std::string& utf8Name, std::size_t size);

// Makes a new block of `size` zeroed bytes (never opens one that exists) and
// maps it; its name is removed when the record closes it. False (nothing
// held) when the name is taken or the block cannot be made.
bool createMapping(NamedMapping& mapping, const std::string& utf8Name, std::size_t size);

// Unmaps and closes the view, then removes the name if it was made here.
// Safe to call twice.
void closeMapping(NamedMapping& mapping);

}  // namespace tarvo
