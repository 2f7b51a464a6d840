// A wrapped plug-in live in Debian's jalv, under a real jackd (the dummy
// driver at 48 kHz and 128 frames): the test's player plays a signal into
// jalv's ports and its recorder records what comes out.
#include "bridge_support.h"
#include "chain_play.h"
#include "environment_setting.h"
#include "jack_clients.h"
#include "jack_fixture.h"
#include "jack_server.h"
#include "wrap_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace tarvo {
namespace {

using namespace testing_support;

// jalv tells a fixed block length (JACK's period): the wrapper plays its
// chain straight through, with no latency added. Each block is the chain's
// to the bit, or (on a machine too busy for a block's deadline) the dry
// input, or a crossfade between them: never anything else.
TEST(WrapInJalv, PlaysTheWrappedChainLiveWithNoLatencyAdded)
{
    TempDir dir;
    const Wrapped made = wrapInto(dir, {jobOfOne(dir, "gain.json", "vst3", testVst3("TarvoTestGain"), "\"Gain\": 2")});
    ASSERT_FALSE(made.uri.empty());
    JackServer server(period);
    TestClient player, recorder;
    ASSERT_TRUE(waitFor([&] { return openTestClient(player, "player", true); }, 30000)) << "jackd did not come up";
    LiveRun run = signal(3.0);
    player.left = run.inLeft;
    player.right = run.inRight;
    recorder.left.assign(run.inLeft.size(), 0.0f);
    recorder.right.assign(run.inLeft.size(), 0.0f);
    recorder.clock = &player;
    ASSERT_TRUE(openTestClient(recorder, "recorder", false));

    const EnvironmentSetting lv2Path("LV2_PATH", lv2Folder(dir).c_str());
    client::BridgeProcess jalv;
    // jalv reads commands from its standard input and ends at its end: a
    // pipe the test holds open.
    SpawnExtras openInput;
    openInput.inputPipe = true;
    ASSERT_TRUE(client::startBridge(jalv, "/usr/bin/jalv", {"-x", "-n", "wrapped", made.uri}, {}, openInput));
    // Its ports take connections once jalv has activated the plug-in (whose
    // bridge then serves) and itself.
    const char* wires[4][2] = {{"player:out_1", "wrapped:in_l"}, {"player:out_2", "wrapped:in_r"},
                               {"wrapped:out_l", "recorder:in_1"}, {"wrapped:out_r", "recorder:in_2"}};
    for (const auto& wire : wires)
        ASSERT_TRUE(waitFor([&] { return jack_connect(player.client, wire[0], wire[1]) == 0; }, 60000))
            << wire[0] << " -> " << wire[1] << ": " << testing::PrintToString(client::bridgeErrorLines(jalv));
    player.go.store(true);
    ASSERT_TRUE(waitFor([&] { return recorder.done.load() >= recorder.left.size(); }, 120000));
    kill(static_cast<pid_t>(jalv.child.pid), SIGTERM);
    EXPECT_TRUE(client::waitBridge(jalv, 30000));
    const std::vector<BlockKind> kinds = blockKinds(run.inLeft, recorder.left, 2.0f, 0, period);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), BlockKind::wrong), 0);
    EXPECT_GT(std::count(kinds.begin(), kinds.end(), BlockKind::wet), 0) << "the chain never played";
}

}  // namespace
}  // namespace tarvo
