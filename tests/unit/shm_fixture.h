// A real POSIX shared-memory object made by the test, removed afterwards.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace tarvo::testing_support {

struct ShmObject {
    std::string name;  // without the leading slash, as the engine passes it

    ShmObject(const std::string& base, std::size_t size)
        : name(base + "_" + std::to_string(getpid()))
    {
        const std::string objectName = "/" + name;
        shm_unlink(objectName.c_str());
        const int fd = shm_open(objectName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(size)) != 0)
                name.clear();
            close(fd);
        } else {
            name.clear();
        }
    }
    ~ShmObject()
    {
        if (!name.empty())
            shm_unlink(("/" + name).c_str());
    }
    ShmObject(const ShmObject&) = delete;
    ShmObject& operator=(const ShmObject&) = delete;
};

}  // namespace tarvo::testing_support
