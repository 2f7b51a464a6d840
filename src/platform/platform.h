// The bridge's only door to the operating system. Everything here is a free
// function with one POSIX and one Win32 implementation; no other file of the
// program includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Timers that end when they are due, for the life of the loop: Windows'
// 1 ms system timer resolution; on Linux a 1 µs timer slack for the calling
// thread (the default 50 µs would let every 1 ms wait end late).
struct TimerSetting {
    long previous = -1;  // Linux: the thread's timer slack before, in ns
};
TimerSetting raiseTimerResolution();
void restoreTimerResolution(const TimerSetting& setting);

// Best effort: raises the calling thread above normal priority; a refusal is
// ignored.
void raiseThreadPriority();

// The calling thread at the system's ordinary priority (POSIX: SCHED_OTHER,
// Windows: normal) when it runs above it, as a thread made by a real-time
// thread does: a helper thread of the engine side (a supervisor) never
// takes the processor from the engine's audio thread. A refusal is ignored.
void leaveRealTimePriority();

// Whether the calling thread runs at a real-time priority (POSIX:
// SCHED_FIFO or SCHED_RR; Windows: above normal), as an audio thread does.
bool runsAtRealTimePriority();

// Whether the system holds messages for the calling thread: posted ones,
// sent ones, timers that are due (Windows). `unknown` where the system keeps
// no such queue for it (POSIX: only JUCE's own, which cannot be asked).
enum class ThreadMessages { none, waiting, unknown };
ThreadMessages threadMessagesWaiting();

// Windows: takes up to `most` of those messages off the calling thread's
// queue, without ever waiting for one, and hands each to its window (a
// plug-in's, JUCE's); how many. Elsewhere: 0.
std::size_t dispatchThreadMessages(std::size_t most);

// Monotonic clock in nanoseconds; the same clock that sleepUntil waits on.
std::int64_t steadyNanos();

void sleepMilliseconds(std::uint32_t milliseconds);

// Returns only once steadyNanos() has reached `deadline`, never earlier.
void sleepUntil(std::int64_t deadline);

// Sets an environment variable of this process (`value` null: removes it)
// and gives back what it was (null: it was not set). Only while no other
// thread of the process may read the environment.
std::unique_ptr<std::string> replaceEnvironmentVariable(const char* name, const std::string* value);

// The system's temporary folder (POSIX: TMPDIR when it is an absolute
// path, else /tmp), without a trailing separator.
std::string temporaryFolder();

// Makes a new folder there, named `utf8Prefix` and a few random characters,
// which no other process could have made or taken first, and which only
// this user may enter (POSIX: mkdtemp, mode 0700). Its path, or empty.
std::string makePrivateFolder(const std::string& utf8Prefix);

// True when the path is a folder itself (not a link to one) that the user
// this process runs as owns (Windows: any folder that is no link).
bool isOwnFolder(const std::string& utf8Path);

// Standard output kept for the program's own lines (a protocol a parent
// reads), while everything else of the process that writes there (a
// plug-in's printf) goes to standard error from now on. What the lines are
// written to, or -1 when it cannot be kept.
std::intptr_t keepStandardOutput();

// One line (the text and a line end) written whole to what
// keepStandardOutput gave.
bool writeKeptLine(std::intptr_t output, const std::string& line);

// True while the process exists and has not exited; a process that is gone
// but still findable (a zombie, an open handle) counts as gone.
bool processAlive(std::uint32_t pid);

// A process watched from now on, asked with one cheap call each time (Linux:
// a pidfd polled with a zero timeout); where that is refused, processAlive
// is asked instead. The same answers as processAlive: a zombie is gone, pid
// 0 and pids above INT_MAX name no process.
struct ProcessWatch {
    std::uint32_t pid = 0;
    std::intptr_t handle = -1;  // Linux: the pidfd, or -1
};
ProcessWatch watchProcess(std::uint32_t pid);
bool watchedProcessAlive(const ProcessWatch& watch);
void stopWatching(ProcessWatch& watch);

// Blocks until the watched process has ended (true) or `deadline`
// (steadyNanos) has come (false). Linux: a poll on the pidfd; Windows: a
// wait on the process handle; without either, processAlive every 10 ms.
bool waitForProcessEnd(const ProcessWatch& watch, std::int64_t deadline);

// Waits on a 32-bit word of memory shared with other processes: returns once
// the word no longer holds `seen`, once another process wakes it, or at
// `deadline` (steadyNanos), never later; a word that has already changed
// returns at once, so no wake-up is lost. Linux: a shared futex. Elsewhere:
// a sleep until the deadline (the caller reads the word again either way).
void waitOnSharedWord(const std::uint32_t* word, std::uint32_t seen, std::int64_t deadline);

// True where waitOnSharedWord really wakes on wakeSharedWord (Linux); where
// it is a plain sleep, only the wake-up events can end a wait early.
bool sharedWordsWake();

// Wakes every process waiting on the word and says how many it woke (Linux;
// elsewhere it wakes nothing and says 0).
int wakeSharedWord(const std::uint32_t* word);

// Waits on a word of this process's own memory (a group bridge's threads):
// returns once the word no longer holds `seen`, once woken, or at
// `deadline`. Linux: a private futex; Windows: WaitOnAddress.
void waitOnLocalWord(const std::uint32_t* word, std::uint32_t seen, std::int64_t deadline);
void wakeLocalWord(const std::uint32_t* word);

// The wake-up events of a block on Windows, where no futex reaches across
// processes: the auto-reset named events "NAME.in" (the engine sets it after
// advancing inWrite or outRead) and "NAME.out" (the bridge sets it after
// every batch, and once when it stops serving). They exist only when the
// engine created them; elsewhere, and for an engine that did not, both
// handles are -1 and every call below does nothing.
struct WakeEvents {
    std::intptr_t toBridge = -1;  // NAME.in
    std::intptr_t toEngine = -1;  // NAME.out
};

// The bridge's side: opens both events of the block, or none.
WakeEvents openWakeEvents(const std::string& utf8BlockName);
void closeWakeEvents(WakeEvents& events);

// Waits until `event` is set (true) or until `deadline` (steadyNanos).
bool waitWakeEvent(std::intptr_t event, std::int64_t deadline);
void setWakeEvent(std::intptr_t event);

// Installs the process-wide crash reporter; call first thing in main. It
// also gives the calling (main) thread its crash stack.
void installCrashReporter();

// A stack of its own on which the crash reporter runs for one thread, so
// that a stack overflow on that thread still gets its crash line (POSIX: an
// alternate signal stack; Windows: room kept for the exception filter).
struct CrashStack {
    void* memory = nullptr;
    std::size_t size = 0;
};

// Call first thing in every thread the bridge starts; leaveCrashStack last.
CrashStack enterCrashStack();
void leaveCrashStack(CrashStack& stack);

// The group member (1, 2, ...) the calling thread is working on, or 0 for
// none: a crash on this thread adds a line naming it after the crash line.
void setCrashMember(std::uint32_t member);

// The bridge's answer to the system asking it to stop: SIGTERM and SIGINT
// (Windows: Ctrl-C, Ctrl-Break, closing the console) only raise a flag that
// stopRequested reports, so the loop can shut down in order; a second such
// request ends the process at once. A write to a closed pipe (the engine no
// longer reading standard error) fails instead of killing the process.
void installStopRequest();
bool stopRequested();

}  // namespace tarvo
