// The engine side's owners: a block, a bridge child and its readers are
// released by whoever holds them, on every path, whatever else in the
// process reaps children or ends threads.
#include "client/detail/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

namespace tarvo {
namespace {

std::string testChild()
{
    return TARVO_TEST_CHILD_PATH;
}

TEST(BridgeProcessOwner, KillsReapsAndJoinsAChildStillRunningWhenItGoes)
{
    std::uint32_t pid = 0;
    {
        client::BridgeProcess bridge;
        ASSERT_TRUE(client::startBridge(bridge, testChild(), {"sleep", "600000"}));
        pid = bridge.child.pid;
        ASSERT_TRUE(processAlive(pid));
    }
    EXPECT_FALSE(processAlive(pid));
}

TEST(BridgeProcessOwner, StartedAgainItKillsTheOldChildAndForgetsItsLines)
{
    client::BridgeProcess bridge;
    ASSERT_TRUE(client::startBridge(bridge, testChild(), {"crash", "access"}));
    ASSERT_TRUE(client::waitBridge(bridge, 60000));
    ASSERT_FALSE(client::bridgeErrorLines(bridge).empty()) << "the crash line";
    ASSERT_TRUE(client::startBridge(bridge, testChild(), {"sleep", "600000"}));
    const std::uint32_t sleeper = bridge.child.pid;
    ASSERT_TRUE(client::startBridge(bridge, testChild(), {"exit", "7"}));
    EXPECT_FALSE(processAlive(sleeper));
    ASSERT_TRUE(client::waitBridge(bridge, 60000));
    EXPECT_EQ(bridge.exit.exitCode, 7);
    EXPECT_TRUE(client::bridgeErrorLines(bridge).empty());
}

// The kernel's parent-death signal follows the thread that forked: a child
// started from a thread that has since ended must live on.
TEST(BridgeProcessOwner, AChildOutlivesTheThreadThatStartedIt)
{
    auto bridge = std::make_unique<client::BridgeProcess>();
    bool started = false;
    std::thread([&] { started = client::startBridge(*bridge, testChild(), {"sleep", "600000"}); }).join();
    ASSERT_TRUE(started);
    sleepMilliseconds(300);
    EXPECT_FALSE(client::waitBridge(*bridge, 0)) << "killed when its starting thread ended";
    EXPECT_TRUE(processAlive(bridge->child.pid));
}

TEST(EngineBlockOwner, RemovesItsBlockWhenItGoesAndHandsItOnWhenMoved)
{
    const std::string name = client::uniqueBlockName("tarvo_unit");
    client::EngineBlock kept;
    {
        client::EngineBlock made;
        ASSERT_TRUE(client::createBlock(made, name, {}));
        client::EngineBlock moved(std::move(made));
        kept = std::move(moved);
    }
    ASSERT_NE(kept.mapping.view, nullptr);
    EXPECT_EQ(loadWord(kept.mapping.view, HeaderWord::magic), blockMagic);
    client::EngineBlock again;
    EXPECT_FALSE(client::createBlock(again, name, {})) << "the name still belongs to the kept block";
    kept = client::EngineBlock{};
    EXPECT_TRUE(client::createBlock(again, name, {})) << "the name was removed with the block";
}

#ifndef _WIN32
// A host that reaps children itself: with SIGCHLD ignored the kernel reaps
// them, and waitpid says ECHILD. The child is gone, never "still running".
TEST(BridgeProcessOwner, AChildReapedElsewhereCountsAsEnded)
{
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    {
        client::BridgeProcess bridge;
        ASSERT_TRUE(client::startBridge(bridge, testChild(), {"exit", "3"}));
        ASSERT_TRUE(client::waitBridge(bridge, 60000));
        EXPECT_TRUE(bridge.exit.unknown);
        EXPECT_FALSE(bridge.exit.exited);

        // And one that is killed: killBridge returns, the record goes quietly.
        ASSERT_TRUE(client::startBridge(bridge, testChild(), {"sleep", "600000"}));
        const std::uint32_t pid = bridge.child.pid;
        client::killBridge(bridge);
        EXPECT_TRUE(bridge.finished);
        EXPECT_FALSE(processAlive(pid));
    }
    sigaction(SIGCHLD, &previous, nullptr);
}
#endif

}  // namespace
}  // namespace tarvo
