// Win32 side of the crash reporter (one line on standard error, then death
// by the fault) and of the stop requests (Ctrl-C, Ctrl-Break, a closed
// console).
#ifdef _WIN32

#include "platform/crash_line.h"
#include "platform/platform.h"
#include "protocol/bridge_lines.h"

#include "platform/win32_common.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tarvo {

namespace {

constexpr std::uint32_t failFastCode = 0xc0000409u;  // STATUS_STACK_BUFFER_OVERRUN, a fail-fast

// 0: no crash yet; 1: a thread is writing the line; 2: the line is out.
std::atomic<std::uint32_t> crashReported { 0 };
thread_local std::uint32_t crashMember = 0;

// How long a thread that faults while another writes the line waits for it.
// Bounded, so that a writer stuck on a full pipe (or a fault inside the
// filter itself) cannot keep a crashed process alive for ever.
constexpr int crashLineWaitMilliseconds = 2000;

// The first report of the process writes the one crash line. A later one
// (another thread faulting at the same moment) writes nothing, but waits
// for that line: going on would end the process before the line is out.
void reportCrash(std::uint32_t code, std::uint64_t address)
{
    std::uint32_t expected = 0;
    if (!crashReported.compare_exchange_strong(expected, 1)) {
        // Counted in time, not in Sleep(1) calls: without timeBeginPeriod
        // each of those lasts a whole 15.6 ms tick.
        const std::int64_t deadline = steadyNanos() + std::int64_t{crashLineWaitMilliseconds} * 1000000;
        while (crashReported.load() != 2 && steadyNanos() < deadline)
            Sleep(1);
        return;
    }
    char line[crashLineCapacity];
    const std::size_t length = formatCrashLine(line, code, address);
    std::fwrite(line, 1, length, stderr);
    if (crashMember != 0)
        std::fwrite(line, 1, lines::formatCrashedMember(line, crashMember), stderr);
    std::fflush(stderr);
    crashReported.store(2);
}

LONG WINAPI crashFilter(EXCEPTION_POINTERS* exception)
{
    std::uint32_t code = 0;
    std::uint64_t address = 0;
    if (exception != nullptr && exception->ExceptionRecord != nullptr) {
        code = static_cast<std::uint32_t>(exception->ExceptionRecord->ExceptionCode);
        address = reinterpret_cast<std::uint64_t>(exception->ExceptionRecord->ExceptionAddress);
    }
    reportCrash(code, address);
    return EXCEPTION_CONTINUE_SEARCH;
}

// mingw's runtime ends abort() (and so std::terminate, an escaped C++
// exception) through SIGABRT and exit code 3, never through the exception
// filter. Report it like the fail-fast that Microsoft's runtime makes of an
// abort, and end with that status, so that the engine sees a crash and not
// an exit code of ours.
void onAbort(int)
{
    reportCrash(failFastCode, 0);
    TerminateProcess(GetCurrentProcess(), failFastCode);
}

}  // namespace

void setCrashMember(std::uint32_t member)
{
    crashMember = member;
}

// Room the system keeps on a thread's stack for its exception handling after
// a stack overflow: enough for the filter to write its line.
constexpr ULONG crashStackGuarantee = 64 * 1024;

CrashStack enterCrashStack()
{
    ULONG size = crashStackGuarantee;
    SetThreadStackGuarantee(&size);
    return CrashStack{};
}

void leaveCrashStack(CrashStack& stack)
{
    stack = CrashStack{};
}

void installCrashReporter()
{
    ULONG size = crashStackGuarantee;
    SetThreadStackGuarantee(&size);
    // The previous filter (the C runtime's) is dropped on purpose.
    SetUnhandledExceptionFilter(crashFilter);
    std::signal(SIGABRT, onAbort);
    // The default terminate handler writes lines of its own before it aborts;
    // the crash line alone reports the end.
    std::set_terminate([] { std::abort(); });
}

namespace {

std::atomic<LONG> stopCount { 0 };

// How long Windows lets a console handler run after the console is closed
// before it ends the process anyway (about 5 s); we stay a little under.
constexpr std::int64_t closeGraceNanos = 4500LL * 1000000;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // The first request is ours to answer; a second one goes on to the
    // default handling, which ends the process.
    if (stopCount.fetch_add(1) != 0)
        return FALSE;
    if (event == CTRL_CLOSE_EVENT) {
        // The process ends as soon as this handler returns: stay here while
        // the loop shuts down in order. Its return from main ends the
        // process, and this thread with it.
        const std::int64_t deadline = steadyNanos() + closeGraceNanos;
        while (steadyNanos() < deadline)
            Sleep(10);
    }
    return TRUE;
}

}  // namespace

void installStopRequest()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested()
{
    return stopCount.load() != 0;
}

}  // namespace tarvo

#endif  // _WIN32
