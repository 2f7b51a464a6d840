// Operating-system calls of the engine side only (the client library, the
// render tool, the tests): creating and removing a named block, starting the
// bridge as a child process with its output captured, waiting for it.
#pragma once

#include "platform/child_exit.h"
#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

// Creates a new named block of `size` zeroed bytes and maps it; fails when the
// name is taken (nothing is ever opened or truncated that already exists).
PlatformMapping createNamedMapping(const std::string& utf8Name, std::size_t size);

// Removes the name (POSIX shm_unlink; on Windows the mapping goes with its
// last handle, so this only reports success).
bool removeNamedMapping(const std::string& utf8Name);

// The file behind a named block on this system (Linux: /dev/shm/NAME), for
// a program that maps it as a file; empty where a block has no file.
std::string namedMappingFile(const std::string& utf8Name);

std::uint32_t currentProcessId();

// The user this process runs as (POSIX uid; 0 on Windows).
std::uint32_t currentUserId();

// The device and inode numbers of an existing file or folder (POSIX stat);
// false where there are none to give.
bool fileIdentity(const std::string& utf8Path, std::uint64_t& device, std::uint64_t& inode);

// Writes `bytes` to a new file that only this user may read, never through
// a file or link that already stands at `utf8Path` (which then fails).
bool writeNewPrivateFile(const std::string& utf8Path, const std::string& bytes);

// The same for a file with the usual access (what the umask leaves), such
// as a temporary file that is renamed to an output once complete.
bool writeNewFile(const std::string& utf8Path, const std::string& bytes);

// The same, for a file that is then renamed over `utf8Replaced`: with the
// access mode of the file standing there (when one does, POSIX), and on the
// disk before it returns, so that a crash of the machine after the rename
// never leaves an empty or half file in the old one's place.
bool writeNewFileToReplace(const std::string& utf8Path, const std::string& bytes, const std::string& utf8Replaced);

// After a rename into the folder: its entries on the disk too (POSIX; a
// no-op elsewhere). Empty: the working folder.
void syncFolder(const std::string& utf8Folder);

// The engine's side of the wake-up events (see platform.h): creates both for
// the block about to be made (Windows); none elsewhere.
WakeEvents createWakeEvents(const std::string& utf8BlockName);

struct ChildProcess {
    std::intptr_t handle = -1;  // Win32 process HANDLE; POSIX: the pid
    std::uint32_t pid = 0;
    std::intptr_t outPipe = -1; // read ends of the child's stdout and stderr
    std::intptr_t errPipe = -1;
    std::intptr_t job = -1;     // Win32: the kill-on-close job object holding the child
    std::intptr_t inPipe = -1;  // write end of the child's standard input, when asked for
    std::intptr_t stopRead = -1;   // POSIX: a pipe that stopChildReaders writes to, so that
    std::intptr_t stopWrite = -1;  // readers waiting on outPipe and errPipe wake up
};

// What a few children need beyond spawnChild's defaults. Only the engine
// side on Linux asks for them (a Windows program under Wine); on Windows a
// request with any of them fails.
struct SpawnExtras {
    std::vector<std::string> environment;  // NAME=VALUE set, or NAME alone removed, for the child
    bool inputPipe = false;  // standard input is a pipe whose write end `inPipe` the caller holds:
                             // the child sees its end when the caller closes it or dies
    bool discardOutput = false;  // standard output and error go to /dev/null (no pipes to drain)
};

// Starts `program` with `arguments` (not including argv[0]); standard input
// is empty, standard output and error go to pipes that the caller drains.
// The arguments reach the child exactly as given, whatever they hold. The
// child gets a process group of its own, so a Ctrl-C at the terminal reaches
// only the caller, which then stops the child in order. A caller that dies,
// however it dies, takes its child with it: on Linux the kernel sends the
// child SIGKILL (PR_SET_PDEATHSIG), on Windows the child sits in a job
// object that kills it when the caller's handle to the job goes.
bool spawnChild(ChildProcess& child, const std::string& program, const std::vector<std::string>& arguments,
                const SpawnExtras& extras = {});

// Blocking read from one of the child's pipes: bytes read, 0 at end, -1 on
// error. Once stopChildReaders has been called it no longer waits: it takes
// what the pipe already holds and then gives 0.
//
// `taken`, when given, grows by the bytes read before they leave the pipe
// (on Windows, a read that had to wait takes one byte and counts it just
// after, while the rest of that write is still in the pipe), so that with
// childPipeWaiting a caller can tell when every byte written so far has
// been read (see syncBridgeLines).
std::ptrdiff_t readChildPipe(const ChildProcess& child, std::intptr_t pipe, char* buffer, std::size_t size,
                             std::atomic<std::uint64_t>* taken = nullptr);

// Bytes waiting in one of the child's pipes, not yet read.
std::size_t childPipeWaiting(const ChildProcess& child, std::intptr_t pipe);

// For a child that has been reaped: its readers stop waiting for the end of
// its pipes, which a process it started may hold open for as long as it
// lives (a helper that left the child's process group, a daemon, Wine's
// services). Everything the child itself wrote is in the pipes already, so
// nothing of it is lost. On Windows what is left in the child's job ends.
void stopChildReaders(ChildProcess& child);

void closeChildPipe(std::intptr_t& pipe);

// Waits up to `timeoutMs` (negative: forever). True once the child has ended;
// it is then reaped and `exit` says how. A child that was reaped elsewhere
// in this process has ended too: `exit.unknown`, never "still running".
bool waitChild(ChildProcess& child, int timeoutMs, ChildExit& exit);

// Ends the child at once (SIGKILL / TerminateProcess); waitChild still reaps it.
void killChild(ChildProcess& child);

// Passes a Ctrl-C on to the child (SIGINT / a Ctrl-Break to its process
// group), for one that stops in order on it.
void interruptChild(ChildProcess& child);

// Closes the child's pipes and (Win32) its job; call once it has been reaped.
// (The input pipe closes here too, or earlier with closeChildPipe.)
void closeChild(ChildProcess& child);

// True when standard error is a terminal (for progress display).
bool standardErrorIsTerminal();

// The running program's own file (to find tarvo_bridge beside it); empty
// when the system will not say.
std::string currentExecutablePath();

// From now on Ctrl-C and termination requests only raise a flag that
// interruptRequested() reports, so the caller can clean up and leave.
void catchInterrupts();
bool interruptRequested();

}  // namespace tarvo
