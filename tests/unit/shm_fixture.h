// A real named block made by the test with the engine side's own call, of any
// size; its owner removes it (POSIX) or closes it (Windows, where the name
// goes with its last handle) afterwards.
#pragma once

#include "platform/engine_side.h"
#include "platform/named_mapping.h"

#include <cstddef>
#include <string>

namespace tarvo::testing_support {

struct ShmObject {
    std::string name;  // without a leading slash, as the engine passes it; empty when not made
    NamedMapping mapping;

    ShmObject(const std::string& base, std::size_t size)
        : name(base + "_" + std::to_string(currentProcessId()))
    {
        removeNamedMapping(name);
        if (!createMapping(mapping, name, size))
            name.clear();
    }
};

}  // namespace tarvo::testing_support
