// A child process for the tests, with the bridge's crash reporter installed:
//   tarvo_test_child exit N        ends with exit code N
//   tarvo_test_child sleep MS      sleeps, then ends with 0
//   tarvo_test_child crash KIND    access | divide | abort | throw | two-threads |
//                                  overflow | thread-overflow (a stack overflow on a
//                                  thread started the way the bridge starts its own)
//   tarvo_test_child orphan PROGRAM ARGS...
//                                  starts PROGRAM as the engine side does, prints
//                                  its pid and ends at once, leaving it behind
//   tarvo_test_child engine PROGRAM ARGS...
//                                  the same (with @SELF@ in ARGS replaced by its own
//                                  pid), then waits to be killed
//   tarvo_test_child plain-engine PROGRAM ARGS...
//                                  the same, but PROGRAM is started with plain
//                                  posix_spawn, as an engine that knows nothing of
//                                  the client library does (POSIX only)
//   tarvo_test_child echo-wakes --shm NAME [--parent PID]
//                                  answers every wake of the block NAME's inWrite
//                                  (its value moved) by copying it to outWrite and
//                                  waking that, through the block's events where
//                                  they exist, else through the words themselves;
//                                  its own waits last 60 s, so only wakes keep it
//                                  going. Ends with 0 when inWrite reads all ones,
//                                  67 when it has no way to be woken.
// It writes nothing else but what the crash reporter writes.
#include "platform/engine_side.h"
#include "platform/platform.h"
#include "platform/named_mapping.h"
#include "protocol/block_signals.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/types.h>
extern char** environ;
#endif

namespace {

[[gnu::noinline]] void writeThroughNull()
{
    // The pointer itself is volatile: the compiler cannot see that it is null
    // and so cannot drop the write as undefined behaviour.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// A real hardware fault, also in a build with the undefined-behaviour
// sanitizer, which would otherwise report it first.
[[gnu::noinline]] __attribute__((no_sanitize("integer-divide-by-zero"))) int divideByZero()
{
    volatile int zero = 0;
    volatile int one = 1;
    return one / zero;
}

volatile std::uint64_t neverReached = ~0ull;

// Recurses until the stack is gone; the volatile bound keeps the compiler
// from seeing that it never ends.
[[gnu::noinline]] std::uint64_t overflow(std::uint64_t depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == neverReached)
        return frame[0];
    return overflow(depth + 1) + static_cast<std::uint64_t>(frame[0]);
}

void overflowOnACrashStack()
{
    tarvo::CrashStack stack = tarvo::enterCrashStack();
    overflow(0);
    tarvo::leaveCrashStack(stack);
}

int crash(const char* kind)
{
    if (std::strcmp(kind, "access") == 0) {
        writeThroughNull();
    } else if (std::strcmp(kind, "divide") == 0) {
        return divideByZero();
    } else if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "throw") == 0) {
        throw std::runtime_error("nobody catches this");
    } else if (std::strcmp(kind, "overflow") == 0) {
        return static_cast<int>(overflow(0));
    } else if (std::strcmp(kind, "thread-overflow") == 0) {
        std::thread thread(overflowOnACrashStack);
        thread.join();
    } else if (std::strcmp(kind, "two-threads") == 0) {
        // Both fault at about the same moment: the report must still be one line.
        std::thread other(writeThroughNull);
        writeThroughNull();
        other.join();
    }
    return 64;
}

int echoWakes(const std::string& blockName)
{
    using tarvo::HeaderWord;
    tarvo::NamedMapping mapping;
    if (!tarvo::openMapping(mapping, blockName, tarvo::sharedBlockBytes))
        return 66;
    tarvo::WakeEvents events = tarvo::openWakeEvents(blockName);
    int code = 0;
    if (events.toBridge == -1 && !tarvo::sharedWordsWake()) {
        code = 67;
    } else {
        const std::uint8_t* view = mapping.view;
        // From 0, the value of a fresh block: a wake that came before this
        // first look is still answered.
        std::uint32_t answered = 0;
        for (;;) {
            const std::uint32_t now = tarvo::wordRef(view, HeaderWord::inWrite).load(std::memory_order_seq_cst);
            if (now == answered) {
                tarvo::waitOnBlockWord(view, HeaderWord::inWrite, answered, tarvo::steadyNanos() + 60'000'000'000,
                                       events.toBridge);
                continue;
            }
            if (now == ~0u)
                break;
            tarvo::wordRef(view, HeaderWord::outWrite).store(now, std::memory_order_seq_cst);
            tarvo::wakeBlockWord(view, HeaderWord::outWrite, events.toEngine);
            answered = now;
        }
    }
    tarvo::closeWakeEvents(events);
    tarvo::closeMapping(mapping);
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    tarvo::installCrashReporter();
    const bool orphan = argc >= 3 && std::strcmp(argv[1], "orphan") == 0;
    const bool plain = argc >= 3 && std::strcmp(argv[1], "plain-engine") == 0;
    if (orphan || plain || (argc >= 3 && std::strcmp(argv[1], "engine") == 0)) {
        std::vector<std::string> arguments(argv + 3, argv + argc);
        for (std::string& argument : arguments)
            if (argument == "@SELF@")
                argument = std::to_string(tarvo::currentProcessId());
        std::uint32_t pid = 0;
        if (plain) {
#ifndef _WIN32
            std::vector<char*> childArgv{argv[2]};
            for (std::string& argument : arguments)
                childArgv.push_back(argument.data());
            childArgv.push_back(nullptr);
            pid_t started = 0;
            if (posix_spawn(&started, argv[2], nullptr, nullptr, childArgv.data(), environ) != 0)
                return 65;
            pid = static_cast<std::uint32_t>(started);
#else
            return 64;
#endif
        } else {
            tarvo::ChildProcess child;
            if (!tarvo::spawnChild(child, argv[2], arguments))
                return 65;
            pid = child.pid;
        }
        std::printf("%u\n", pid);
        std::fflush(stdout);
        while (!orphan)
            tarvo::sleepMilliseconds(1000);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "echo-wakes") == 0 && std::strcmp(argv[2], "--shm") == 0)
        return echoWakes(argv[3]);
    if (argc != 3)
        return 64;
    if (std::strcmp(argv[1], "exit") == 0)
        return std::atoi(argv[2]);
    if (std::strcmp(argv[1], "sleep") == 0) {
        tarvo::sleepMilliseconds(static_cast<std::uint32_t>(std::atoi(argv[2])));
        return 0;
    }
    if (std::strcmp(argv[1], "crash") == 0)
        return crash(argv[2]);
    return 64;
}
