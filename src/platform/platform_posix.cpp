// POSIX side of the platform layer (Linux first; other POSIX systems get the
// same calls without the /proc refinements).
#ifndef _WIN32

#include "platform/crash_line.h"
#include "protocol/bridge_lines.h"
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

// ---- crash reporter ------------------------------------------------------

namespace {

// 0: no crash yet; 1: a thread is writing the line; 2: the line is out.
std::atomic<std::uint32_t> crashReported { 0 };
thread_local std::uint32_t crashMember = 0;

void writeAll(const char* text, std::size_t length)
{
    std::size_t written = 0;
    while (written < length) {
        const ssize_t now = write(STDERR_FILENO, text + written, length - written);
        if (now <= 0)
            break;
        written += static_cast<std::size_t>(now);
    }
}

// How long a thread that faults while another writes the line waits for it.
// Bounded, so that a writer stuck on a full pipe cannot keep a crashed
// process alive for ever.
constexpr int crashLineWaitMilliseconds = 2000;

// Windows exception codes, so that engine developers read the same line on
// both systems.
std::uint32_t exceptionCodeFor(int signalNumber, int signalCode)
{
    switch (signalNumber) {
    case SIGSEGV:
    case SIGBUS:
        return 0xc0000005u;  // access violation
    case SIGILL:
        return 0xc000001du;  // illegal instruction
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV: return 0xc0000094u;  // integer divide by zero
        case FPE_INTOVF: return 0xc0000095u;  // integer overflow
        case FPE_FLTDIV: return 0xc000008eu;  // float divide by zero
        case FPE_FLTOVF: return 0xc0000091u;  // float overflow
        case FPE_FLTUND: return 0xc0000093u;  // float underflow
        case FPE_FLTRES: return 0xc000008fu;  // float inexact result
        default: return 0xc0000090u;           // float invalid operation
        }
    case SIGABRT:
        return 0xc0000409u;  // abort(), std::terminate: fail-fast on Windows
    default:
        return 0;
    }
}

std::uint64_t faultingInstruction(const void* context)
{
#if defined(__linux__) && defined(__x86_64__)
    if (context != nullptr)
        return static_cast<std::uint64_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
    if (context != nullptr)
        return static_cast<std::uint64_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#endif
    (void) context;
    return 0;
}

void crashHandler(int signalNumber, siginfo_t* info, void* context)
{
    std::uint32_t expected = 0;
    if (crashReported.compare_exchange_strong(expected, 1)) {
        char line[crashLineCapacity];
        const std::size_t length = formatCrashLine(line,
            exceptionCodeFor(signalNumber, info != nullptr ? info->si_code : 0),
            faultingInstruction(context));
        writeAll(line, length);
        if (crashMember != 0)
            writeAll(line, lines::formatCrashedMember(line, crashMember));
        crashReported.store(2);
    } else {
        // Another thread is writing the line. Dying now would end the whole
        // process before that line is out, so wait for it first.
        const timespec millisecond { 0, 1000000 };
        for (int waited = 0; waited < crashLineWaitMilliseconds && crashReported.load() != 2; ++waited)
            nanosleep(&millisecond, nullptr);
    }
    // Die of the same signal, as the system would have without us. The signal
    // stays blocked inside the handler, so it lands as soon as we return; a
    // fault that recurs on return lands on the default action as well.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

void setCrashMember(std::uint32_t member)
{
    crashMember = member;
}

namespace {

constexpr std::size_t crashStackSize = 64 * 1024;

// mmap, not malloc: a crash stack must not come from a heap that a crash may
// have left broken.
CrashStack mapCrashStack()
{
    CrashStack crashStack;
    void* memory = mmap(nullptr, crashStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return crashStack;
    stack_t stack {};
    stack.ss_sp = memory;
    stack.ss_size = crashStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, crashStackSize);
        return crashStack;
    }
    crashStack.memory = memory;
    crashStack.size = crashStackSize;
    return crashStack;
}

}  // namespace

CrashStack enterCrashStack()
{
    return mapCrashStack();
}

void leaveCrashStack(CrashStack& crashStack)
{
    if (crashStack.memory == nullptr)
        return;
    stack_t off {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(crashStack.memory, crashStack.size);
    crashStack = CrashStack{};
}

void installCrashReporter()
{
    // A handler for a stack overflow needs a stack of its own. The main
    // thread's lives as long as the process.
    (void) mapCrashStack();

    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While a thread reports, its other crash signals stay blocked: a second
    // fault of the same thread ends the process at once instead of waiting
    // on a line that thread itself is writing.
    constexpr int crashSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : crashSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (const int signalNumber : crashSignals)
        sigaction(signalNumber, &action, nullptr);

    // The default terminate handler writes lines of its own before it aborts;
    // the crash line alone reports the end.
    std::set_terminate([] { std::abort(); });
}

// ---- stop requests -------------------------------------------------------

namespace {

// Lock-free, so the handler may set it; read by the loop's thread.
std::atomic<int> stopFlag { 0 };

void onStopSignal(int)
{
    stopFlag.store(1);
}

}  // namespace

void installStopRequest()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // The first request is ours to answer; the handler then resets itself,
    // so a second one meets the default action and ends the process.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A diagnostic that finds the engine's end of the pipe closed is dropped;
    // serving goes on.
    signal(SIGPIPE, SIG_IGN);
}

bool stopRequested()
{
    return stopFlag.load() != 0;
}

}  // namespace tarvo

#endif  // _WIN32
