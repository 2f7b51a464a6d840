// POSIX side of the crash reporter (one line on standard error, then death
// by the fault) and of the stop requests (SIGINT, SIGTERM, SIGHUP).
#ifndef _WIN32

#include "platform/crash_line.h"
#include "platform/platform.h"
#include "protocol/bridge_lines.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace tarvo {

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
