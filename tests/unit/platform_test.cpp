#include "platform/crash_line.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo {
namespace {

TEST(ProcessAlive, CountsExitedProcessesAsGone)
{
    EXPECT_TRUE(processAlive(static_cast<std::uint32_t>(getpid())));
    EXPECT_FALSE(processAlive(0));
    // Beyond INT_MAX the pid would turn negative; it must not reach kill().
    EXPECT_FALSE(processAlive(4294967295u));
    EXPECT_FALSE(processAlive(2147483648u));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);

    // Exited but not yet reaped: a zombie is still found by kill(pid, 0).
    const std::int64_t deadline = steadyNanos() + 10'000'000'000;
    while (processAlive(static_cast<std::uint32_t>(child)) && steadyNanos() < deadline)
        sleepMilliseconds(1);
    EXPECT_FALSE(processAlive(static_cast<std::uint32_t>(child)));
    EXPECT_EQ(kill(child, 0), 0) << "the child should still be a zombie here";

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(processAlive(static_cast<std::uint32_t>(child)));
}

TEST(ProcessAlive, SeesALiveChild)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(processAlive(static_cast<std::uint32_t>(child)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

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

}  // namespace
}  // namespace tarvo
