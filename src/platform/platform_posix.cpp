// POSIX side of the platform layer (Linux first; other POSIX systems get the
// same calls without the /proc refinements): mappings, time, processes and
// waits. The crash reporter and the stop requests are in crash_reporter_posix.cpp.
#ifndef _WIN32

#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/prctl.h>
#endif

namespace tarvo {

PlatformMapping openNamedMapping(const std::string& utf8Name, std::size_t size)
{
    PlatformMapping mapping;
    // The engine side names the object without the slash that shm_open wants;
    // a name that already has it is taken as it stands. shm_open itself
    // refuses names with a slash further in, so no name reaches outside the
    // shared-memory directory.
    const std::string objectName = (!utf8Name.empty() && utf8Name[0] == '/') ? utf8Name : "/" + utf8Name;

    const int fd = shm_open(objectName.c_str(), O_RDWR, 0);
    if (fd < 0)
        return mapping;

    // Mapping past the end of a short object would only fail at the first
    // touch, with SIGBUS; refuse it here instead.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(size)) {
        close(fd);
        return mapping;
    }

    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return mapping;
    }
    mapping.handle = fd;
    mapping.view = view;
    mapping.size = size;
    return mapping;
}

void closeNamedMapping(PlatformMapping& mapping)
{
    if (mapping.view != nullptr)
        munmap(mapping.view, mapping.size);
    if (mapping.handle >= 0)
        close(static_cast<int>(mapping.handle));
    mapping = PlatformMapping{};
}

TimerSetting raiseTimerResolution()
{
    TimerSetting setting;
#ifdef __linux__
    const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (previous >= 0 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0)
        setting.previous = previous;
#endif
    return setting;
}

void restoreTimerResolution(const TimerSetting& setting)
{
#ifdef __linux__
    if (setting.previous >= 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(setting.previous), 0, 0, 0);
#else
    (void) setting;
#endif
}

void raiseThreadPriority()
{
    // Linux keeps a nice value per thread; who = 0 names the calling one.
    // Without the right to lower it this fails, which is fine.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        (void) setpriority(PRIO_PROCESS, 0, current - 5);
}

void leaveRealTimePriority()
{
    int policy = SCHED_OTHER;
    sched_param priority {};
    if (pthread_getschedparam(pthread_self(), &policy, &priority) != 0 || policy == SCHED_OTHER
        || policy == SCHED_BATCH || policy == SCHED_IDLE)
        return;
    priority.sched_priority = 0;
    (void) pthread_setschedparam(pthread_self(), SCHED_OTHER, &priority);
}

bool runsAtRealTimePriority()
{
    int policy = SCHED_OTHER;
    sched_param priority {};
    return pthread_getschedparam(pthread_self(), &policy, &priority) == 0 &&
           (policy == SCHED_FIFO || policy == SCHED_RR);
}

ThreadMessages threadMessagesWaiting()
{
    return ThreadMessages::unknown;
}

std::size_t dispatchThreadMessages(std::size_t)
{
    return 0;
}

std::int64_t steadyNanos()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepMilliseconds(std::uint32_t milliseconds)
{
    timespec left { static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L };
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

void sleepUntil(std::int64_t deadline)
{
    const timespec until { static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000) };
    while (steadyNanos() < deadline)
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

namespace {

#ifdef __linux__
// A zombie has exited but is still found by kill(); /proc tells the state.
// The state letter follows the last ")" of the command name, which may itself
// hold parentheses and spaces. No allocation: this runs every idle millisecond.
bool isZombie(pid_t pid)
{
    char path[32] = "/proc/";
    char digits[16];
    int count = 0;
    for (pid_t rest = pid; rest > 0; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    std::size_t at = 6;
    while (count > 0)
        path[at++] = digits[--count];
    std::memcpy(path + at, "/stat", 6);

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;  // reaped between kill() and here
    char text[512];
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    if (length <= 0)
        return false;
    const char* closing = static_cast<const char*>(memrchr(text, ')', static_cast<std::size_t>(length)));
    if (closing == nullptr || closing + 2 >= text + length)
        return false;
    return closing[2] == 'Z' || closing[2] == 'X';
}
#endif

}  // namespace

std::unique_ptr<std::string> replaceEnvironmentVariable(const char* name, const std::string* value)
{
    const char* before = std::getenv(name);
    std::unique_ptr<std::string> previous = before != nullptr ? std::make_unique<std::string>(before) : nullptr;
    if (value != nullptr)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
    return previous;
}

bool processAlive(std::uint32_t pid)
{
    // pid_t is signed: a value above INT_MAX would become a negative pid, which
    // kill() reads as a process group or "every process". No such process can
    // exist, so it counts as gone; 0 (our own group) likewise names no parent.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return false;
    const auto target = static_cast<pid_t>(pid);
    if (kill(target, 0) != 0 && errno != EPERM)
        return false;
#ifdef __linux__
    return !isZombie(target);
#else
    return true;
#endif
}

ProcessWatch watchProcess(std::uint32_t pid)
{
    ProcessWatch watch;
    watch.pid = pid;
#ifdef SYS_pidfd_open
    if (pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) {
        const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd >= 0)
            watch.handle = fd;
    }
#endif
    return watch;
}

bool watchedProcessAlive(const ProcessWatch& watch)
{
    if (watch.handle < 0)
        return processAlive(watch.pid);
    // Readable once the process has ended (a zombie included).
    pollfd ended { static_cast<int>(watch.handle), POLLIN, 0 };
    const int ready = poll(&ended, 1, 0);
    if (ready < 0)
        return processAlive(watch.pid);
    return ready == 0;
}

bool waitForProcessEnd(const ProcessWatch& watch, std::int64_t deadline)
{
    for (;;) {
        const std::int64_t left = deadline - steadyNanos();
        if (watch.handle < 0) {
            if (!processAlive(watch.pid))
                return true;
            if (left <= 0)
                return false;
            sleepUntil(steadyNanos() + std::min<std::int64_t>(left, 10000000));
            continue;
        }
        if (left <= 0)
            return !watchedProcessAlive(watch);
        pollfd ended { static_cast<int>(watch.handle), POLLIN, 0 };
        const int ready = poll(&ended, 1, static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, 1000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return !processAlive(watch.pid);
    }
}

void stopWatching(ProcessWatch& watch)
{
    if (watch.handle >= 0)
        close(static_cast<int>(watch.handle));
    watch = ProcessWatch{};
}

bool sharedWordsWake()
{
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

void waitOnSharedWord(const std::uint32_t* word, std::uint32_t seen, std::int64_t deadline)
{
#ifdef __linux__
    if (steadyNanos() >= deadline)
        return;
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the clock of
    // steadyNanos; without FUTEX_PRIVATE_FLAG it works across processes.
    const timespec until { static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000) };
    syscall(SYS_futex, const_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, seen, &until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
#else
    (void) word;
    (void) seen;
    sleepUntil(deadline);
#endif
}

int wakeSharedWord(const std::uint32_t* word)
{
#ifdef __linux__
    const long woken = syscall(SYS_futex, const_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return woken > 0 ? static_cast<int>(woken) : 0;
#else
    (void) word;
    return 0;
#endif
}

void waitOnLocalWord(const std::uint32_t* word, std::uint32_t seen, std::int64_t deadline)
{
#ifdef __linux__
    if (steadyNanos() >= deadline)
        return;
    const timespec until { static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000) };
    syscall(SYS_futex, const_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &until,
            nullptr, FUTEX_BITSET_MATCH_ANY);
#else
    (void) word;
    (void) seen;
    sleepUntil(std::min(deadline, steadyNanos() + 100000));
#endif
}

void wakeLocalWord(const std::uint32_t* word)
{
#ifdef __linux__
    syscall(SYS_futex, const_cast<std::uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
#else
    (void) word;
#endif
}

// The futex on the words needs no events.
WakeEvents openWakeEvents(const std::string&)
{
    return WakeEvents{};
}

void closeWakeEvents(WakeEvents& events)
{
    events = WakeEvents{};
}

bool waitWakeEvent(std::intptr_t, std::int64_t)
{
    return false;
}

void setWakeEvent(std::intptr_t)
{
}

}  // namespace tarvo

#endif  // _WIN32
