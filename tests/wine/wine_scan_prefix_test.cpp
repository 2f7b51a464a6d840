// tarvo_scan on the Windows build's bundles under Wine, a Wine prefix of
// our own made on first use, and Wine's services started again once its
// server has quit.
#include "bridge_support.h"
#include "wav_files.h"
#include "wine_fixture.h"

#include "client/wine_bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// ---- the scanner, and a prefix of our own ------------------------------------------

TEST(WineBridge, TarvoScanLoadsWindowsBundlesUnderWine)
{
    TempDir dir;
    const BridgeRun run = runProgram(TARVO_SCAN_PATH, {windowsBundle("TarvoTestGain"), windowsBundle("TarvoDpfGain"),
                                                       "--json", "-", "--cache", (dir.path / "cache.json").string()},
                                     180000);
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const juce::var plugins = juce::JSON::parse(juce::String::fromUTF8(run.output.c_str()));
    ASSERT_TRUE(plugins.isArray()) << run.output;
    ASSERT_EQ(plugins.size(), 2) << run.output;
    for (int p = 0; p < 2; ++p) {
        const juce::var plugin = plugins[p];
        EXPECT_EQ(plugin["status"].toString(), "ok") << run.output;
        // Named by the path a job would use, not the Windows one.
        EXPECT_TRUE(plugin["path"].toString().startsWith(juce::String::fromUTF8(windowsBuild().c_str()))) << run.output;
        EXPECT_EQ(plugin["parameters"][0]["name"].toString(), "Gain") << run.output;
    }
}

TEST(WineBridge, MakesAPrefixOfItsOwnOnFirstUseAndSaysSo)
{
    TempDir dir;
    const fs::path prefix = dir.path / "tarvo" / "wine-prefix";
    ::unsetenv("WINEPREFIX");
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    const std::string job = slotJob(dir, "gain.json", windowsBundle("TarvoDpfGain"), "");
    writeNoiseWav((dir.path / "in.wav").string(), 2, 4800);
    const BridgeRun run = runProgram(TARVO_RENDER_PATH, {job, (dir.path / "in.wav").string(),
                                                         (dir.path / "out.wav").string()}, 600000);
    // Wine stays a few seconds after its last program: end it before the
    // folder goes.
    ChildProcess stop;
    ChildExit stopped;
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    if (spawnChild(stop, "/usr/lib/wine/wineserver", {"-k"})) {
        waitChild(stop, 60000, stopped);
        closeChild(stop);
    }
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    EXPECT_EQ(linesStartingWith(run.lines, "tarvo: creating the Wine prefix " + prefix.string()).size(), 1u)
        << testing::PrintToString(run.lines);
    EXPECT_TRUE(fs::is_regular_file(prefix / "system.reg"));
    EXPECT_EQ(readWav((dir.path / "out.wav").string()).getNumSamples(), 4800);
}

// Runs Wine's server program on the prefix WINEPREFIX names (-k: stop its
// server), with its output going nowhere.
void runWineServer(const char* option)
{
    ChildProcess server;
    ChildExit ended;
    SpawnExtras extras;
    extras.discardOutput = true;
    ASSERT_TRUE(spawnChild(server, "/usr/lib/wine/wineserver", {option}, extras));
    waitChild(server, 60000, ended);
    closeChild(server);
}

// Wine's services are started by wineboot, holding no program's pipes,
// once per lifetime of the prefix's Wine server: after the server quit
// (as it does a few seconds after its last program), the next start runs
// wineboot again rather than let the launcher start them. In a prefix of
// the test's own: stopping the server of the one the other tests share
// would pull it from under them while they run.
TEST(WineBridge, StartsWinesServicesAgainOnceItsServerHasQuit)
{
    TempDir dir;
    const fs::path prefix = dir.path / "prefix";
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    const client::WineSetup wine = client::findWine();
    ASSERT_EQ(wine.prefix, prefix.string());
    std::string error;
    ASSERT_TRUE(client::prepareWine(wine, error)) << error;
    const std::string socket = client::wineServerSocket(wine.prefix);
    ASSERT_FALSE(socket.empty());
    EXPECT_TRUE(fs::exists(socket)) << socket << ": the server runs";

    runWineServer("-k");
    EXPECT_TRUE(waitFor([&] { return !fs::exists(socket); }, 30000)) << "the server quit";
    ASSERT_TRUE(client::prepareWine(wine, error)) << error;
    EXPECT_TRUE(fs::exists(socket)) << "wineboot started the server and its services again";

    const std::string job = slotJob(dir, "gain.json", windowsBundle("TarvoDpfGain"), "");
    writeNoiseWav((dir.path / "in.wav").string(), 2, 4800);
    const BridgeRun run = runProgram(TARVO_RENDER_PATH, {job, (dir.path / "in.wav").string(),
                                                         (dir.path / "out.wav").string(), "--quiet"}, 300000);
    // The prefix's server goes before its folder does.
    runWineServer("-k");
    EXPECT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
}

}  // namespace
}  // namespace tarvo
