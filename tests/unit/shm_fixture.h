// A real named block made by the test with the engine side's own call, of any
// size; removed (POSIX) or closed (Windows, where the name goes with its last
// handle) afterwards.
#pragma once

#include "platform/engine_side.h"

#include <cstddef>
#include <string>

namespace tarvo::testing_support {

struct ShmObject {
    std::string name;  // without a leading slash, as the engine passes it
    PlatformMapping mapping;

    ShmObject(const std::string& base, std::size_t size)
        : name(base + "_" + std::to_string(currentProcessId()))
    {
        removeNamedMapping(name);
        mapping = createNamedMapping(name, size);
        if (mapping.view == nullptr)
            name.clear();
    }
    ~ShmObject()
    {
        closeNamedMapping(mapping);
        if (!name.empty())
            removeNamedMapping(name);
    }
    ShmObject(const ShmObject&) = delete;
    ShmObject& operator=(const ShmObject&) = delete;
};

}  // namespace tarvo::testing_support
