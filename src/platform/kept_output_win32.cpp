// A program's standard output kept for its own lines.
#ifdef _WIN32

#include "platform/win32_common.h"

#include <cstdio>
#include <io.h>

namespace tarvo {

std::intptr_t keepStandardOutput()
{
    std::fflush(stdout);
    const int kept = _dup(1);
    if (kept < 0)
        return -1;
    // Not for the processes a plug-in starts: they would hold the lines'
    // pipe open.
    SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(kept)), HANDLE_FLAG_INHERIT, 0);
    // The C run-time's descriptor 1, and the handle that a plug-in's own
    // run-time takes as its standard output when it starts.
    if (_dup2(2, 1) != 0) {
        _close(kept);
        return -1;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return kept;
}

bool writeKeptLine(std::intptr_t output, const std::string& line)
{
    const std::string whole = line + "\n";
    std::size_t written = 0;
    while (written < whole.size()) {
        const int got = _write(static_cast<int>(output), whole.data() + written, static_cast<unsigned>(whole.size() - written));
        if (got <= 0)
            return false;
        written += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace tarvo

#endif
