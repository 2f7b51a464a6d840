// The bridge's only door to the operating system. Everything here is a free
// function with one POSIX and one Win32 implementation; no other file of the
// program includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

// An open named shared-memory object and its mapped view. On Win32 the handle
// is the file-mapping HANDLE, on POSIX the shm file descriptor.
struct PlatformMapping {
    std::intptr_t handle = -1;
    void* view = nullptr;
    std::size_t size = 0;
};

// Opens the existing named block and maps `size` bytes of it for reading and
// writing. Never creates, resizes or removes the object. Fails (view null)
// when the name does not exist, cannot be opened, or is smaller than `size`.
PlatformMapping openNamedMapping(const std::string& utf8Name, std::size_t size);

// Unmaps the view and closes the handle, each only when present.
void closeNamedMapping(PlatformMapping& mapping);

// 1 ms system timer resolution for the life of the loop (a no-op on POSIX,
// where sleeps are already that fine).
void raiseTimerResolution();
void restoreTimerResolution();

// Best effort: raises the calling thread above normal priority; a refusal is
// ignored.
void raiseThreadPriority();

// Monotonic clock in nanoseconds; the same clock that sleepUntil waits on.
std::int64_t steadyNanos();

void sleepMilliseconds(std::uint32_t milliseconds);

// Returns only once steadyNanos() has reached `deadline`, never earlier.
void sleepUntil(std::int64_t deadline);

// True while the process exists and has not exited; a process that is gone
// but still findable (a zombie, an open handle) counts as gone.
bool processAlive(std::uint32_t pid);

// Installs the process-wide crash reporter; call first thing in main.
void installCrashReporter();

}  // namespace tarvo
