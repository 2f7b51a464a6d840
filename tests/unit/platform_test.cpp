// The platform layer on the system it was built for: processes, sleeping,
// the crash reporter (through a child process that faults on request).
#include "platform/crash_line.h"
#include "platform/engine_side.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/win32_common.h"
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarvo {
namespace {

struct ChildRun {
    std::string errors;
    ChildExit exit;
};

// Runs the test child to its end with these arguments, collecting its
// standard error.
ChildRun runTestChild(const std::vector<std::string>& arguments)
{
    ChildRun run;
    ChildProcess child;
    if (!spawnChild(child, TARVO_TEST_CHILD_PATH, arguments)) {
        ADD_FAILURE() << "cannot start " << TARVO_TEST_CHILD_PATH;
        return run;
    }
    std::thread drainOut([&] {
        char sink[256];
        while (readChildPipe(child, child.outPipe, sink, sizeof sink) > 0) {
        }
    });
    char chunk[256];
    std::string errors;
    for (std::ptrdiff_t got; (got = readChildPipe(child, child.errPipe, chunk, sizeof chunk)) > 0;)
        errors.append(chunk, static_cast<std::size_t>(got));
    drainOut.join();
    // Wine reports an unhandled exception itself, in a line of its own, where
    // Windows shows nothing (or a dialog); that line is Wine's, not ours.
    // Windows' text mode writes CRLF.
    for (std::size_t at = 0; at < errors.size();) {
        std::size_t end = errors.find('\n', at);
        end = end == std::string::npos ? errors.size() : end + 1;
        std::string line = errors.substr(at, end - at);
        if (const std::size_t cr = line.find("\r\n"); cr != std::string::npos)
            line.erase(cr, 1);
        if (line.rfind("wine: ", 0) != 0)
            run.errors += line;
        at = end;
    }
    EXPECT_TRUE(waitChild(child, 60000, run.exit));
    closeChild(child);
    return run;
}

TEST(ProcessAlive, CountsExitedProcessesAsGone)
{
    EXPECT_TRUE(processAlive(currentProcessId()));
    EXPECT_FALSE(processAlive(0));
#ifndef _WIN32
    // Beyond INT_MAX the pid would turn negative; it must not reach kill().
    EXPECT_FALSE(processAlive(4294967295u));
    EXPECT_FALSE(processAlive(2147483648u));
#endif

    ChildProcess child;
    ASSERT_TRUE(spawnChild(child, TARVO_TEST_CHILD_PATH, {"exit", "0"}));
    const std::uint32_t pid = child.pid;

    // Exited but not yet reaped: still findable (a zombie; on Windows our
    // handle keeps the process object), yet gone.
    const std::int64_t deadline = steadyNanos() + 30'000'000'000;
    while (processAlive(pid) && steadyNanos() < deadline)
        sleepMilliseconds(1);
    EXPECT_FALSE(processAlive(pid));
#ifndef _WIN32
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0) << "the child should still be a zombie here";
#endif

    ChildExit exit;
    ASSERT_TRUE(waitChild(child, 30000, exit));
    closeChild(child);
    EXPECT_TRUE(exit.exited);
    EXPECT_FALSE(processAlive(pid));
}

TEST(ProcessAlive, SeesALiveChild)
{
    ChildProcess child;
    ASSERT_TRUE(spawnChild(child, TARVO_TEST_CHILD_PATH, {"sleep", "600000"}));
    EXPECT_TRUE(processAlive(child.pid));
    killChild(child);
    ChildExit exit;
    ASSERT_TRUE(waitChild(child, 30000, exit));
    closeChild(child);
}

TEST(ChildProcesses, ReportTheExitCode)
{
    for (const int code : {0, 1, 2, 3, 77}) {
        const ChildRun run = runTestChild({"exit", std::to_string(code)});
        EXPECT_TRUE(run.exit.exited);
        EXPECT_FALSE(run.exit.crashed);
        EXPECT_EQ(run.exit.exitCode, code);
        EXPECT_EQ(run.errors, "");
    }
}

#ifdef _WIN32
// Under Wine, the harmless first call before the host's futex is used: the
// process lives through it, and Debian 12's Wine (8.0), which traps no
// system call, lets it through to the Linux kernel.
TEST(WineFutex, TheProbeIsHarmlessAndDebiansWineLetsItThrough)
{
    const char* version = wineVersion();
    if (version == nullptr)
        GTEST_SKIP() << "Windows itself: no probe is ever made";
    const bool reaches = rawSystemCallsReachLinux();
    if (std::string(version).rfind("8.0", 0) == 0) {
        EXPECT_TRUE(reaches);
        EXPECT_TRUE(hostFutexFromWindowsCode());
    }
}
#endif

#ifndef _WIN32
// A pipe the engine opened without close-on-exec: the child holds none of
// it, so the engine's reader sees the end as soon as the engine closes its
// own write end, while the child still runs.
TEST(ChildProcesses, InheritNothingTheEngineOpened)
{
    int engine[2] = {-1, -1};
    ASSERT_EQ(pipe(engine), 0);
    ChildProcess child;
    ASSERT_TRUE(spawnChild(child, TARVO_TEST_CHILD_PATH, {"sleep", "600000"}));
    close(engine[1]);
    // (The kernel closes a program's descriptors one by one as it starts it:
    // the end may come a moment after spawnChild has returned.)
    fcntl(engine[0], F_SETFL, O_NONBLOCK);
    char byte = 0;
    ssize_t got = -1;
    for (int tries = 0; tries < 1000 && got != 0; ++tries) {
        got = read(engine[0], &byte, 1);
        if (got != 0)
            sleepMilliseconds(10);
    }
    EXPECT_EQ(got, 0) << "the child holds the engine's pipe open";
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(engine[0])));
    close(engine[0]);
    killChild(child);
    ChildExit exit;
    ASSERT_TRUE(waitChild(child, 30000, exit));
    closeChild(child);
}
#endif

// What may already stand where a new file is to be made: nothing, a file,
// a link to a file (planted to have us write elsewhere), a dangling link.
// Only nothing gives a new file; whatever stood there, and whatever a link
// points to, is left as it was.
enum class Standing { nothing, file, link, danglingLink };

class NewFiles : public testing::TestWithParam<Standing> {};

TEST_P(NewFiles, AreMadeOnlyWhereNothingStands)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path()
                                      / ("tarvo-newfile-" + std::to_string(currentProcessId()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path at = dir / "made.tmp", victim = dir / "victim.txt";
    std::ofstream(victim) << "keep";
    const Standing standing = GetParam();
    if (standing == Standing::file)
        std::ofstream(at) << "earlier";
#ifndef _WIN32
    if (standing == Standing::link)
        std::filesystem::create_symlink(victim, at);
    if (standing == Standing::danglingLink)
        std::filesystem::create_symlink(dir / "nowhere", at);
#else
    if (standing == Standing::link || standing == Standing::danglingLink)
        GTEST_SKIP() << "links need rights on Windows";
#endif
    for (const bool privately : {false, true}) {
        const bool made = privately ? writeNewPrivateFile(at.string(), "new") : writeNewFile(at.string(), "new");
        EXPECT_EQ(made, standing == Standing::nothing) << "private: " << privately;
        {
            std::ifstream victimText(victim);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimText), {}), "keep");
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
        if (standing == Standing::nothing) {
            {
                std::ifstream madeText(at);  // closed before the remove (Windows)
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(madeText), {}), "new");
            }
            std::filesystem::remove(at);
        }
    }
    std::filesystem::remove_all(dir);
}

std::string standingName(const testing::TestParamInfo<Standing>& info)
{
    switch (info.param) {
    case Standing::nothing: return "nothing";
    case Standing::file: return "file";
    case Standing::link: return "link";
    case Standing::danglingLink: return "dangling_link";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFiles,
                         testing::Values(Standing::nothing, Standing::file, Standing::link, Standing::danglingLink),
                         standingName);

TEST(Sleeping, NeverReturnsBeforeTheDeadline)
{
    for (int round = 0; round < 50; ++round) {
        const std::int64_t deadline = steadyNanos() + 1'000'000;
        sleepUntil(deadline);
        ASSERT_GE(steadyNanos(), deadline);
    }
    sleepUntil(steadyNanos() - 5'000'000);  // a past deadline returns at once

    const std::int64_t before = steadyNanos();
    sleepMilliseconds(20);
    EXPECT_GE(steadyNanos() - before, 20'000'000);
}

TEST(CrashLine, IsFormattedExactly)
{
    char line[crashLineCapacity];
    struct Case {
        std::uint32_t code;
        std::uint64_t address;
        const char* expected;
    };
    const Case cases[] = {
        {0xc0000005u, 0x00007FF6A1B2C3D4ull, "[CRASH] tarvo_bridge exception code=0xc0000005 addr=0x00007FF6A1B2C3D4\n"},
        {0, 0, "[CRASH] tarvo_bridge exception code=0x0 addr=0x0000000000000000\n"},
        {0x1du, 0xffffffffffffffffull, "[CRASH] tarvo_bridge exception code=0x1d addr=0xFFFFFFFFFFFFFFFF\n"},
        {0xffffffffu, 0xabcull, "[CRASH] tarvo_bridge exception code=0xffffffff addr=0x0000000000000ABC\n"},
    };
    for (const Case& c : cases) {
        const std::size_t length = formatCrashLine(line, c.code, c.address);
        EXPECT_EQ(std::string(line, length), c.expected);
    }
}

struct CrashCase {
    const char* kind;
    const char* code;    // in the line
    int posixSignal;     // how a POSIX child dies
    bool faultAddress;   // the line names the faulting instruction
    bool underWine = true;  // Wine handles it as Windows does
};

bool runningUnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

class CrashReporter : public testing::TestWithParam<CrashCase> {};

// Exactly one line with the Windows code of the fault, then death by it:
// POSIX by the signal, Windows with the exception code as exit status.
TEST_P(CrashReporter, WritesOneLineAndDiesOfTheFault)
{
    const CrashCase& c = GetParam();
    if (!c.underWine && runningUnderWine())
        GTEST_SKIP() << "Wine ends a thread that overflows its stack without giving the exception to the filter; "
                        "this case is for a real Windows";
    const ChildRun run = runTestChild({"crash", c.kind});
    EXPECT_TRUE(std::regex_match(run.errors, std::regex(std::string(R"(\[CRASH\] tarvo_bridge exception code=0x)") +
                                                        c.code + R"( addr=0x[0-9A-F]{16}\n)")))
        << run.errors;
    if (c.faultAddress) {
        EXPECT_EQ(run.errors.find("addr=0x0000000000000000"), std::string::npos) << run.errors;
    }
    EXPECT_TRUE(run.exit.crashed);
#ifdef _WIN32
    EXPECT_EQ(static_cast<std::uint32_t>(run.exit.signal), std::stoul(c.code, nullptr, 16));
#else
    EXPECT_EQ(run.exit.signal, c.posixSignal);
#endif
}

#ifdef _WIN32
constexpr int sigsegv = 11, sigfpe = 8, sigabrt = 6;
#else
constexpr int sigsegv = SIGSEGV, sigfpe = SIGFPE, sigabrt = SIGABRT;
#endif

#ifdef _WIN32
constexpr const char* stackOverflow = "c00000fd";
#else
constexpr const char* stackOverflow = "c0000005";  // SIGSEGV past the stack's end
#endif

INSTANTIATE_TEST_SUITE_P(Kinds, CrashReporter, testing::Values(
    CrashCase{"access", "c0000005", sigsegv, true},
    CrashCase{"overflow", stackOverflow, sigsegv, true, false},
    CrashCase{"thread-overflow", stackOverflow, sigsegv, true, false},
    CrashCase{"divide", "c0000094", sigfpe, true},
    CrashCase{"abort", "c0000409", sigabrt, false},
    CrashCase{"throw", "c0000409", sigabrt, false},
    CrashCase{"two-threads", "c0000005", sigsegv, true}),
    [](const auto& info) {
        std::string name = info.param.kind;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

}  // namespace
}  // namespace tarvo
