// A program's standard output kept for its own lines.
#ifndef _WIN32

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace tarvo {

std::intptr_t keepStandardOutput()
{
    // Text still buffered belongs to the old output; flushed after the dup2 it would land on
    // standard error.
    std::fflush(stdout);
    // Searching from 3 up keeps the copy off descriptors 0 to 2 even if one is closed;
    // close-on-exec keeps it out of programs started later.
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (kept < 0)
        return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(kept);
        return -1;
    }
    return kept;
}

bool writeKeptLine(std::intptr_t output, const std::string& line)
{
    const std::string whole = line + "\n";
    std::size_t written = 0;
    while (written < whole.size()) {
        const ssize_t got = write(static_cast<int>(output), whole.data() + written, whole.size() - written);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying it might never end.
        if (got <= 0)
            return false;
        written += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace tarvo

#endif
