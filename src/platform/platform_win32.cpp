// Win32 side of the platform layer: mappings, time, processes and waits.
// The crash reporter and the stop requests are in crash_reporter_win32.cpp.
#ifdef _WIN32

#include "platform/platform.h"

#include "platform/win32_common.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <timeapi.h>

namespace tarvo {

PlatformMapping openNamedMapping(const std::string& utf8Name, std::size_t size)
{
    PlatformMapping mapping;

    // The name arrives as UTF-8; the system's names are UTF-16.
    const std::wstring wideName = wideOf(utf8Name);
    if (wideName.empty())
        return mapping;

    HANDLE handle = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wideName.c_str());
    if (handle == nullptr)
        return mapping;

    // A mapping smaller than `size` makes MapViewOfFile fail here, not later.
    return mapAllAccess(handle, size);
}

void closeNamedMapping(PlatformMapping& mapping)
{
    if (mapping.view != nullptr)
        UnmapViewOfFile(mapping.view);
    if (mapping.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(mapping.handle));
    mapping = PlatformMapping{};
}

TimerSetting raiseTimerResolution()
{
    timeBeginPeriod(1);
    return TimerSetting{};
}

void restoreTimerResolution(const TimerSetting&)
{
    timeEndPeriod(1);
}

void raiseThreadPriority()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

bool runsAtRealTimePriority()
{
    return GetThreadPriority(GetCurrentThread()) > THREAD_PRIORITY_NORMAL;
}

void leaveRealTimePriority()
{
    if (GetThreadPriority(GetCurrentThread()) > THREAD_PRIORITY_NORMAL)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

ThreadMessages threadMessagesWaiting()
{
    // The high word: the kinds of message in the queue now.
    return HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0 ? ThreadMessages::waiting : ThreadMessages::none;
}

std::size_t dispatchThreadMessages(std::size_t most)
{
    // PeekMessage, never GetMessage: a message seen a moment ago may be
    // gone by now (a timer killed meanwhile), and GetMessage would wait.
    std::size_t ran = 0;
    MSG message;
    while (ran < most && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
        ++ran;
    }
    return ran;
}

std::int64_t steadyNanos()
{
    // The performance counter is Windows' monotonic clock; its frequency is
    // fixed at boot. Split the conversion so that it cannot overflow.
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const std::int64_t perSecond = frequency.QuadPart;
    const std::int64_t ticks = counter.QuadPart;
    return ticks / perSecond * 1000000000 + ticks % perSecond * 1000000000 / perSecond;
}

void sleepMilliseconds(std::uint32_t milliseconds)
{
    Sleep(milliseconds);
}

void sleepUntil(std::int64_t deadline)
{
    // Sleep() may wake up to a tick early; keep sleeping until the clock has
    // really passed the deadline.
    for (;;) {
        const std::int64_t left = deadline - steadyNanos();
        if (left <= 0)
            return;
        Sleep(static_cast<DWORD>((left + 999999) / 1000000));
    }
}

std::unique_ptr<std::string> replaceEnvironmentVariable(const char* name, const std::string* value)
{
    const char* before = std::getenv(name);
    std::unique_ptr<std::string> previous = before != nullptr ? std::make_unique<std::string>(before) : nullptr;
    _putenv_s(name, value != nullptr ? value->c_str() : "");  // "" removes it
    return previous;
}

bool processAlive(std::uint32_t pid)
{
    // An exited process stays openable while anyone holds a handle to it, so
    // opening alone does not prove it alive: its handle must not be signalled.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// The parent is opened once, when the watch starts, and its handle asked
// with a zero wait each time. Opening it anew by pid at every check would
// let a new process that got the same pid pass for the parent.
ProcessWatch watchProcess(std::uint32_t pid)
{
    ProcessWatch watch;
    watch.pid = pid;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid))
        watch.handle = reinterpret_cast<std::intptr_t>(process);
    return watch;
}

bool watchedProcessAlive(const ProcessWatch& watch)
{
    if (watch.handle == -1)
        return processAlive(watch.pid);  // not openable when the watch began: asked by pid, as before
    // Under Wine each ask is a round trip to Wine's server, which costs more
    // than a whole block's round trip through the futex: a loop that passes
    // often asks at most once per millisecond, as often as an idle one asks.
    static const bool underWine = wineVersion() != nullptr;
    thread_local ProcessWatch askedFor;
    thread_local std::int64_t askedAt = 0;
    thread_local bool answer = true;
    const std::int64_t now = steadyNanos();
    if (underWine && askedFor.pid == watch.pid && askedFor.handle == watch.handle && now - askedAt < 1000000)
        return answer;
    answer = WaitForSingleObject(reinterpret_cast<HANDLE>(watch.handle), 0) == WAIT_TIMEOUT;
    askedFor = watch;
    askedAt = now;
    return answer;
}

namespace {

// Under a Wine that allows it (see hostFutexFromWindowsCode), the block's
// words are waited on with the host kernel's futex, as the Linux build does:
// Wine maps the block's file with the host's shared mapping, so a Linux
// engine's wake reaches this process. Decided once.
bool hostFutex()
{
    static const bool usable = hostFutexFromWindowsCode();
    return usable;
}

// A Linux system call made straight from this code (x86-64 Linux numbers
// and registers; the kernel clobbers rcx and r11).
std::int64_t hostSystemCall(std::int64_t number, std::int64_t a1, std::int64_t a2, std::int64_t a3, std::int64_t a4)
{
    std::int64_t result = 0;
    register std::int64_t r10 asm("r10") = a4;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

constexpr std::int64_t linuxFutexCall = 202;
constexpr std::int64_t linuxFutexWait = 0;  // shared, not private: the word is in another process too
constexpr std::int64_t linuxFutexWake = 1;

struct LinuxTimespec {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

}  // namespace

bool sharedWordsWake()
{
    // Elsewhere there is no futex across processes: the wake-up events stand in.
    return hostFutex();
}

bool waitForProcessEnd(const ProcessWatch& watch, std::int64_t deadline)
{
    for (;;) {
        const std::int64_t left = deadline - steadyNanos();
        if (watch.handle == -1) {
            if (!processAlive(watch.pid))
                return true;
            if (left <= 0)
                return false;
            Sleep(static_cast<DWORD>(std::min<std::int64_t>((left + 999999) / 1000000, 10)));
            continue;
        }
        const DWORD waitMs = left <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>((left + 999999) / 1000000, 1000));
        const DWORD result = WaitForSingleObject(reinterpret_cast<HANDLE>(watch.handle), waitMs);
        if (result == WAIT_OBJECT_0)
            return true;
        if (result != WAIT_TIMEOUT)
            return !processAlive(watch.pid);
        if (left <= 0)
            return false;
    }
}

void stopWatching(ProcessWatch& watch)
{
    if (watch.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(watch.handle));
    watch = ProcessWatch{};
}

WakeEvents openWakeEvents(const std::string& utf8BlockName)
{
    return wakeEventPair(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wideOf(utf8BlockName + ".in").c_str()),
                         OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wideOf(utf8BlockName + ".out").c_str()));
}

void closeWakeEvents(WakeEvents& events)
{
    if (events.toBridge != -1)
        CloseHandle(reinterpret_cast<HANDLE>(events.toBridge));
    if (events.toEngine != -1)
        CloseHandle(reinterpret_cast<HANDLE>(events.toEngine));
    events = WakeEvents{};
}

bool waitWakeEvent(std::intptr_t event, std::int64_t deadline)
{
    if (event == -1)
        return false;
    for (;;) {
        const std::int64_t left = deadline - steadyNanos();
        const DWORD milliseconds = left <= 0 ? 0 : static_cast<DWORD>((left + 999999) / 1000000);
        if (WaitForSingleObject(reinterpret_cast<HANDLE>(event), milliseconds) == WAIT_OBJECT_0)
            return true;
        // A timed-out wait may end up to a tick early; it is over only at
        // the deadline.
        if (steadyNanos() >= deadline)
            return false;
    }
}

void setWakeEvent(std::intptr_t event)
{
    if (event != -1)
        SetEvent(reinterpret_cast<HANDLE>(event));
}

// On Windows the words themselves cannot be waited on across processes: an
// engine's wake-up events (above) stand in for them. Under an older Wine the
// host's futex serves, as on Linux.
void waitOnSharedWord(const std::uint32_t* word, std::uint32_t seen, std::int64_t deadline)
{
    if (!hostFutex()) {
        sleepUntil(deadline);
        return;
    }
    const std::int64_t left = deadline - steadyNanos();
    if (left <= 0)
        return;
    const LinuxTimespec timeout{left / 1000000000, left % 1000000000};
    hostSystemCall(linuxFutexCall, reinterpret_cast<std::int64_t>(word), linuxFutexWait, seen,
                   reinterpret_cast<std::int64_t>(&timeout));
}

int wakeSharedWord(const std::uint32_t* word)
{
    if (!hostFutex())
        return 0;
    const std::int64_t woken = hostSystemCall(linuxFutexCall, reinterpret_cast<std::int64_t>(word), linuxFutexWake,
                                              0x7fffffff, 0);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

void waitOnLocalWord(const std::uint32_t* word, std::uint32_t seen, std::int64_t deadline)
{
    const std::int64_t left = deadline - steadyNanos();
    if (left <= 0)
        return;
    // Whole milliseconds, rounded up: never past the deadline by more than
    // the timer's step, never a busy return before it.
    const DWORD milliseconds = static_cast<DWORD>((left + 999999) / 1000000);
    std::uint32_t compare = seen;
    WaitOnAddress(const_cast<std::uint32_t*>(word), &compare, sizeof compare, milliseconds);
}

void wakeLocalWord(const std::uint32_t* word)
{
    WakeByAddressAll(const_cast<std::uint32_t*>(word));
}

}  // namespace tarvo

#endif  // _WIN32
