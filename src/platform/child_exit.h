/// @file
/// How a child process ended: a plain record, installed with the client's
/// headers because a session's and a render's results carry it.
#pragma once

#include <cstdint>

namespace tarvo {

/// How a child process (a bridge) ended.
struct ChildExit {
    bool exited = false;         ///< It ended on its own, with `exitCode`.
    int exitCode = 0;            ///< Its exit code, when `exited`.
    bool crashed = false;        ///< POSIX: killed by `signal`; Windows: ended by an exception (`exception`).
    int signal = 0;              ///< The signal that ended it, when `crashed` on POSIX.
    bool unknown = false;        ///< POSIX: reaped by someone else in this process (SIGCHLD ignored, a
                                 ///< framework's waitpid(-1)), so how it ended is lost.
    std::uint32_t exception = 0; ///< The Windows exception code it crashed of (natively or under Wine).
};

}  // namespace tarvo
