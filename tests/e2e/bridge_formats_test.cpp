// The bridge following the format its engine asks for: the header's format
// at attach, changes while serving without dropping ready, and requests it
// refuses (blocks the slots cannot carry, rates no plug-in takes), each said
// once.
#include "bridge_support.h"
#include "juce_support.h"
#include "serving_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

TEST_F(BridgeServing, HeaderFormatAtAttachWinsOverTheJob)
{
    Served served;
    client::BlockSetup setup;
    setup.sampleRate = 48000;
    setup.blockSize = 128;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));

    // blockFrames is 128: exactly 128 samples travel per slot.
    const TestBlock in(128, 0.125f);
    TestBlock out(128, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
    client::ReportCursor cursor{0, 0};
    const std::vector<ReportEntry> reports = drainReports(served.block, cursor);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].code, -2);
    EXPECT_EQ(reports[1].value, 128);

    EXPECT_EQ(stopServing(served).exitCode, 0);
    EXPECT_EQ(client::bridgeErrorLines(served.bridge)[1], "[TarvoLoop] prepared sr=48000 block=128 latency=0");
}

TEST_F(BridgeServing, FollowsFormatChangesWithoutDroppingReady)
{
    // The JUCE test plug-in with a 64-sample delay, then a plug-in that is not there.
    const std::string delay = makePresetBase64(testGainBundle(), {{"Latency", 64.0f / 4096.0f}});
    ASSERT_FALSE(delay.empty());
    const std::string job = dir.write("delay.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                                        R"(", "preset_b64": ")" + delay + R"("},
        {"type": "vst3", "path": "/nonexistent/Gone.vst3"}]})");
    Served served;
    ASSERT_TRUE(startServing(served, job, {}));
    client::ReportCursor cursor{0, 0};
    const std::vector<ReportEntry> first = drainReports(served.block, cursor);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].code, 0);
    EXPECT_EQ(first[0].value, 64);
    EXPECT_EQ(first[1].code, 1);
    EXPECT_EQ(first[1].value, 0);

    // Ask for 48 kHz with 64-frame blocks; ready must stay 1 throughout.
    client::requestFormat(served.block, 48000, 64);
    bool readyDropped = false;
    std::vector<ReportEntry> again;
    ASSERT_TRUE(waitFor([&] {
        readyDropped = readyDropped || loadWord(served.block.mapping.view, HeaderWord::ready) != 1;
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            again.push_back(entry);
        return again.size() >= 2;
    }));
    EXPECT_FALSE(readyDropped);
    EXPECT_EQ(again[0].code, 0);
    EXPECT_EQ(again[0].value, 64);
    EXPECT_EQ(again[1].code, 1);

    // The slots now carry 64 frames; the progress adds up 64 per block.
    const TestBlock in(64, 0.01f);
    TestBlock out(64, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    ASSERT_TRUE(waitFor([&] {
        for (const ReportEntry& entry : drainReports(served.block, cursor))
            again.push_back(entry);
        return again.size() >= 3;
    }));
    EXPECT_EQ(again[2].code, -2);
    EXPECT_EQ(again[2].value, 64);

    // Requests the slots cannot carry are refused once each, and serving goes on.
    client::requestFormat(served.block, 44100, 0);
    sleepMilliseconds(50);
    client::requestFormat(served.block, 44100, 300);
    sleepMilliseconds(50);
    client::requestFormat(served.block, 44100, 300);  // the same request again: no new line
    sleepMilliseconds(50);
    ASSERT_TRUE(roundTrip(served, in, out));

    EXPECT_EQ(stopServing(served).exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    EXPECT_EQ(linesStartingWith(lines, "[TarvoEngine]"), (std::vector<std::string>{
        "[TarvoEngine] slot 0 preset applied",
        "[TarvoEngine] slot 1 no VST3 desc: /nonexistent/Gone.vst3",
        "[TarvoEngine] slot 0 preset applied",
        "[TarvoEngine] slot 1 no VST3 desc: /nonexistent/Gone.vst3"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] prepared"), (std::vector<std::string>{
        "[TarvoLoop] prepared sr=44100 block=256 latency=64"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] re-prepared"), (std::vector<std::string>{
        "[TarvoLoop] re-prepared sr=48000 block=64 latency=64"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] format request ignored"), (std::vector<std::string>{
        "[TarvoLoop] format request ignored sr=44100 block=0 (block must be 1..256)",
        "[TarvoLoop] format request ignored sr=44100 block=300 (block must be 1..256)"}));
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] exit"), (std::vector<std::string>{"[TarvoLoop] exit processed=2"}));
}

// A refused request is said once while it stands; once the header is back
// at the current format, the same request made again is a new one.
TEST_F(BridgeServing, ARefusedRequestMadeAgainLaterIsSaidAgain)
{
    Served served;
    client::BlockSetup setup;
    setup.sampleRate = 44100;
    setup.blockSize = 256;
    ASSERT_TRUE(startServing(served, passThroughJob, setup));
    const TestBlock in(256, 0.5f);
    TestBlock out(256, 0.0f);
    auto ignoredLines = [&] {
        return linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] format request ignored").size();
    };
    for (std::size_t round = 1; round <= 2; ++round) {
        client::requestFormat(served.block, 44100, 300);
        ASSERT_TRUE(waitFor([&] { return ignoredLines() == round; }));
        ASSERT_TRUE(roundTrip(served, in, out));  // the request stands: still one line
        EXPECT_EQ(ignoredLines(), round);
        client::requestFormat(served.block, 44100, 256);
        ASSERT_TRUE(roundTrip(served, in, out));  // the loop has seen the current format again
    }
    EXPECT_EQ(stopServing(served).exitCode, 0);
    EXPECT_TRUE(linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] re-prepared").empty());
}

// A sample rate no plug-in can be prepared for, from a buggy engine, never
// reaches the plug-ins: at attach the job's rate serves, while serving the
// current format stays; one line per distinct request, and audio flows on.
// (Such a rate used to crash a ZamDelay + ZaMaximX2 chain.)
struct RateCase {
    const char* name;
    std::uint32_t atAttach;   // the header's rate when the bridge starts
    std::uint32_t asked;      // asked for while serving; 0: nothing asked
    const char* line;         // the one refusal line
};

class RefusedRates : public testing::TestWithParam<RateCase> {};

TEST_P(RefusedRates, NeverReachThePluginsAndServingGoesOn)
{
    const RateCase& c = GetParam();
    TempDir dir;
#ifdef _WIN32
    const std::string chain = R"({"type": "vst3", "path": ")" + testGainBundle() + R"("})";
#else
    const std::string chain = R"({"type": "vst3", "path": ")" + zamBundle("ZamDelay") + R"("}, {"type": "vst3", "path": ")" +
                              zamBundle("ZaMaximX2") + R"("})";
#endif
    const std::string job = dir.write("zam.json", R"({"sample_rate": 48000, "block_size": 256, "fx_chain": [)" + chain + "]}");
    Served served;
    client::BlockSetup setup;
    setup.sampleRate = c.atAttach;
    setup.blockSize = 256;
    ASSERT_TRUE(startServing(served, job, setup));
    const TestBlock in(256, 0.25f);
    TestBlock out(256, 0.0f);
    ASSERT_TRUE(roundTrip(served, in, out));
    if (c.asked != 0) {
        client::requestFormat(served.block, c.asked, 256);
        ASSERT_TRUE(waitFor([&] {
            return !linesStartingWith(client::bridgeErrorLines(served.bridge), "[TarvoLoop] format request ignored").empty();
        }));
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(roundTrip(served, in, out)) << "block " << i;
    EXPECT_EQ(stopServing(served).exitCode, 0);
    const std::vector<std::string> lines = client::bridgeErrorLines(served.bridge);
    EXPECT_EQ(linesStartingWith(lines, "[TarvoLoop] format request ignored"), (std::vector<std::string>{c.line}));
    const std::vector<std::string> prepared = linesStartingWith(lines, "[TarvoLoop] prepared");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].rfind("[TarvoLoop] prepared sr=48000 block=256 latency=", 0), 0u) << prepared[0];
    EXPECT_TRUE(linesStartingWith(lines, "[TarvoLoop] re-prepared").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRates, testing::Values(
    RateCase{"hundred_megahertz_at_attach", 100000000, 0,
             "[TarvoLoop] format request ignored sr=100000000 block=256 (sample rate must be 8000..768000)"},
    RateCase{"hundred_megahertz_while_serving", 48000, 100000000,
             "[TarvoLoop] format request ignored sr=100000000 block=256 (sample rate must be 8000..768000)"},
    RateCase{"below_eight_kilohertz_while_serving", 48000, 4000,
             "[TarvoLoop] format request ignored sr=4000 block=256 (sample rate must be 8000..768000)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
