// Parameters moved on a live chain while it plays: values that hold through
// a crash, changes heard at their frames, and the chain saved as a job (a
// save that times out, a request that never ends, a job edited meanwhile).
#include "bridge_support.h"
#include "chain_play.h"
#include "juce_support.h"
#include "live_chain_fixture.h"
#include "live_events.h"

#include "client/detail/live_chain.h"
#include "client/offline_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace testing_support;

// The test gain at 0.5 whose state takes `milliseconds` to give (set by
// name: a preset would be a state, taken as slowly to make).
std::string slowStateJob(const TempDir& dir, int milliseconds)
{
    return dir.write("slow.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle() +
                                      R"(", "parameters": {"Gain": 0.5, "Slow state": )" + std::to_string(milliseconds) +
                                      "}}]}");
}

// ---- parameters moved while playing -------------------------------------------

// The engine halves the gain on its audio thread; the bridge then crashes:
// the fresh one plays the halved gain, not the job's.
TEST(LiveParameters, ValuesSetOnTheAudioThreadHoldThroughACrash)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(gainJob(dir, {{"Gain", 0.125f}}), rate, period));  // gain 0.5
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    const std::size_t crashAt = rate * 2;
    makeInput(played, rate * 4, 12345.0f, crashAt);
    play(*chain, played, period, rate, [&](std::size_t call) {
        if (call == 100)
            client::setParameter(*chain, 0, 0, 0.0625f, 37);  // gain 0.25 from frame 37
    });
    EXPECT_EQ(played.status.restarts, 1u);
    const std::vector<BlockKind> before = blockKinds(played.inLeft, played.outLeft, 0.5f, 0, period);
    const std::vector<BlockKind> after = blockKinds(played.inLeft, played.outLeft, 0.25f, 0, period);
    const std::size_t crashBlock = crashAt / period;
    EXPECT_GT(std::count(before.begin() + 10, before.begin() + 100, BlockKind::wet), 0);
    EXPECT_GT(std::count(after.begin() + 101, after.begin() + crashBlock, BlockKind::wet), 0);
    EXPECT_EQ(std::count(before.begin() + 101, before.end(), BlockKind::wet), 0) << "the job's gain came back";
    EXPECT_GT(std::count(after.begin() + crashBlock + 1, after.end(), BlockKind::wet), 0)
        << "not wet again with the change";
    EXPECT_EQ(client::liveParameterValue(*chain, 0, 0), 0.0625f);
    EXPECT_EQ(client::keptParameterValues(*chain).size(), 1u);
}

// Changes set on the audio thread for a call of four blocks, latest frame
// first: each is heard from its frame, across the blocks of the call.
TEST(LiveParameters, ChangesSetOutOfFrameOrderAreHeardAtTheirFrames)
{
    TempDir dir;
    const std::string job = dir.write("gain.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfGainBundle() + R"("}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    constexpr std::uint32_t call = 4 * period;
    Played played;
    makeInput(played, call * 200);
    std::vector<std::size_t> changed;
    play(*chain, played, call, rate, [&](std::size_t n) {
        if (n < 50 || n % 10 != 0)
            return;
        // The DPF gain's gain is twice its normalised value.
        client::setParameter(*chain, 0, 0, 1.0f, 300);  // gain 2
        client::setParameter(*chain, 0, 0, 0.0f, 10);   // gain 0
        client::setParameter(*chain, 0, 0, 0.5f, 0);    // gain 1
        changed.push_back(n);
    });
    // A call either came in time or is the fallback; some must have come.
    auto exact = [&](std::size_t n, const std::function<float(std::uint32_t)>& gainAt) {
        for (std::uint32_t f = 0; f < call; ++f) {
            const std::size_t i = n * call + f;
            if (played.outLeft[i] != played.inLeft[i] * gainAt(f))
                return false;
        }
        return true;
    };
    std::size_t heard = 0, held = 0;
    for (const std::size_t n : changed) {
        heard += exact(n, [](std::uint32_t f) { return f < 10 ? 1.0f : f < 300 ? 0.0f : 2.0f; }) ? 1 : 0;
        // Between them the one heard last holds: gain 2.
        held += exact(n + 5, [](std::uint32_t) { return 2.0f; }) ? 1 : 0;
    }
    EXPECT_GT(heard, 0u) << "no call of " << changed.size() << " gave gain 1, 0, 2 from frames 0, 10, 300";
    EXPECT_GT(held, 0u);
}

// Notes sent from the audio thread, out of frame order and beside a
// parameter change, are heard at their frames of the call they were sent
// for; bytes that are no channel message are refused there and then.
TEST(LiveParameters, NotesSentOnTheAudioThreadAreHeardAtTheirFrames)
{
    TempDir dir;
    const std::string job = dir.write("synth.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfSynthBundle() + R"("}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    constexpr std::uint32_t call = 4 * period;
    Played played;
    makeInput(played, call * 200);
    std::vector<std::size_t> sent;
    const std::uint8_t sysEx[3] = {0xf0, 0x7e, 0x7f};
    bool refused = true;
    play(*chain, played, call, rate, [&](std::size_t n) {
        if (n < 50 || n % 10 != 0)
            return;
        const std::uint8_t later[3] = {0x90, 72, 100}, first[3] = {0x90, 60, 100};
        client::sendMidi(*chain, later, 3, 300);
        client::sendMidi(*chain, first, 3, 10);
        refused = refused && !client::sendMidi(*chain, sysEx, 3, 0);
        sent.push_back(n);
    });
    EXPECT_TRUE(refused);
    // The synth: note / 128 on the left while held, frames held on the right.
    std::size_t heard = 0;
    for (const std::size_t n : sent) {
        bool exact = true;
        for (std::uint32_t f = 10; f < call && exact; ++f) {
            const std::size_t i = n * call + f;
            const float note = f < 300 ? 60.0f : 72.0f;
            const float held = f < 300 ? static_cast<float>(f - 10 + 1) : static_cast<float>(f - 300 + 1);
            exact = played.outLeft[i] == note / 128.0f && played.outRight[i] == held;
        }
        heard += exact ? 1 : 0;
    }
    EXPECT_GT(heard, 0u) << "no call of " << sent.size() << " gave note 60 from frame 10 and note 72 from frame 300";
}

// A bridge that crashes while a note is held: the fresh bridge starts with
// no note held, so the note is cut rather than sounding again, and the next
// note plays. (The JUCE test gain before the synth crashes on the marker in
// the input; the synth does not hear the input.)
TEST(LiveParameters, ANoteHeldThroughACrashIsCutAndTheNextOnePlays)
{
    TempDir dir;
    const std::string job = dir.write("crash.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + testGainBundle()
        + R"("}, {"type": "vst3", "path": ")" + dpfSynthBundle() + R"("}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    Played played;
    const std::size_t crashAt = rate, nextNote = 3 * rate;
    makeInput(played, rate * 4, 12345.0f, crashAt);
    play(*chain, played, period, rate, [&](std::size_t call) {
        const std::uint8_t first[3] = {0x90, 60, 100}, next[3] = {0x90, 72, 100};
        if (call == 50)
            client::sendMidi(*chain, first, 3, 0);
        if (call == nextNote / period)
            client::sendMidi(*chain, next, 3, 0);
    });
    EXPECT_EQ(played.status.restarts, 1u);
    // Whole blocks of the synth holding `note` (0: none), wherever the chain was in time.
    auto blocksHolding = [&](float note, std::size_t from, std::size_t to) {
        std::size_t count = 0;
        for (std::size_t b = from; b < to; ++b) {
            bool holds = true;
            for (std::size_t i = b * period; i < (b + 1) * period && holds; ++i)
                holds = played.outLeft[i] == note / 128.0f && (note == 0.0f) == (played.outRight[i] == 0.0f);
            count += holds ? 1 : 0;
        }
        return count;
    };
    const std::size_t crashBlock = crashAt / period, nextBlock = nextNote / period, blocks = played.outLeft.size() / period;
    EXPECT_GT(blocksHolding(60.0f, 51, crashBlock), 0u) << "the note before the crash";
    EXPECT_GT(blocksHolding(0.0f, crashBlock + 1, nextBlock), 0u) << "silence once the fresh bridge serves";
    EXPECT_EQ(blocksHolding(60.0f, crashBlock + 1, blocks), 0u) << "the note held through the crash sounded again";
    EXPECT_GT(blocksHolding(72.0f, nextBlock + 1, blocks), 0u) << "the next note";
}

// A chain moved while it plays, saved, then rendered offline: the render
// sounds as the live chain did after the changes.
TEST(LiveParameters, ASavedJobRendersAsTheLiveChainPlays)
{
    TempDir dir;
#ifdef _WIN32
    const std::string eq = dpfGainBundle();  // Debian's zam-plugins exist as Linux plug-ins only
    const char* eqName = "Gain";
    const char* eqValue = "0.5";
#else
    const std::string eq = "/usr/lib/vst3/ZamEQ2.vst3";
    const char* eqName = "Master Gain";
    const char* eqValue = "-6";
#endif
    const std::string job = dir.write("chain.json", R"({"fx_chain": [{"type": "vst3", "path": ")" + dpfGainBundle()
                                                        + R"("}, {"type": "vst3", "path": ")" + eq + R"("}]})");
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::string error;
    const std::optional<std::uint32_t> index = client::findLiveParameter(*chain, 1, eqName, error);
    ASSERT_TRUE(index) << error;
    const std::optional<float> quieter = client::liveValueForText(*chain, 1, *index, eqValue, error);
    ASSERT_TRUE(quieter) << error;
    Played played;
    makeInput(played, rate);
    play(*chain, played, period, rate, [&](std::size_t call) {
        if (call == 20) {
            client::setParameter(*chain, 0, 0, 0.75f, 0);  // gain 1.5
            client::setParameter(*chain, 1, *index, *quieter, 64);
        }
    });
    const std::optional<client::LiveParameterReading> reading = client::readLiveParameter(*chain, 0, 0, error);
    ASSERT_TRUE(reading) << error;
    EXPECT_EQ(reading->name, "Gain");
    EXPECT_EQ(reading->value, 0.75f);

    const std::string saved = (dir.path / "saved" / "chain.json").string();
    ASSERT_TRUE(client::saveJob(*chain, saved, error)) << error;
    std::vector<float> left, right;
    const client::OfflineOptions options = offlineOptionsFor(saved, rate, period);
    const client::OfflineRender render =
        client::renderOffline(options, played.inLeft.data(), played.inRight.data(), played.inLeft.size(), left, right);
    ASSERT_EQ(render.end, client::RenderEnd::done) << render.error;
    ASSERT_EQ(left.size(), played.outLeft.size());
    std::size_t same = 0, blocks = 0;
    for (std::size_t start = 30 * period; start + period <= left.size(); start += period, ++blocks) {
        bool equal = true;
        for (std::size_t i = start; i < start + period; ++i)
            equal = equal && std::abs(left[i] - played.outLeft[i]) < 1e-6f;
        same += equal ? 1 : 0;
    }
    EXPECT_GT(same, blocks * 8 / 10) << same << " of " << blocks << " blocks as the live chain played them";
    EXPECT_GT(std::abs(left[40 * period]), 0.0f);
}

// A save the bridge does not answer in time (a state that takes 7 s): the
// save fails, and nothing the bridge writes later lands in the user's folder.
TEST(LiveParameters, ASaveThatTimesOutLeavesNoFileBehind)
{
    TempDir dir;
    auto chain = open(liveOptionsFor(slowStateJob(dir, 7000), rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    const std::filesystem::path folder = dir.path / "saved";
    std::string error;
    EXPECT_FALSE(client::saveJob(*chain, (folder / "chain.json").string(), error));
    EXPECT_EQ(error, "the bridge did not answer");
    sleepMilliseconds(4000);  // the state is given, and written, after the time-out
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(client::readLiveStatus(chain->status).restarts, 0u);
}

// A request that never ends (a state that takes a minute): the blocks go on
// for a while, then stop, and the chain is restarted as for a bridge that
// hangs; it plays wet again in a fresh bridge.
TEST(LiveParameters, ARequestThatNeverEndsIsAHang)
{
    TempDir dir;
    EventLog log;
    client::LiveOptions options = liveOptionsFor(slowStateJob(dir, 60000), rate, period);
    log.listen(options);
    auto chain = open(options);
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    std::string error;
    std::thread saving([&] { client::saveJob(*chain, (dir.path / "saved.json").string(), error); });
    Played played;
    makeInput(played, rate * 15);  // the stand-in's 10 s, the hang seen, a fresh bridge
    play(*chain, played);
    saving.join();
    EXPECT_EQ(error, "the bridge did not answer");
    EXPECT_EQ(played.status.restarts, 1u);
    const std::vector<client::LiveEvent::Kind> events = log.kinds();
    EXPECT_NE(std::find(events.begin(), events.end(), client::LiveEvent::hung), events.end());
    const std::vector<BlockKind> kinds = blockKinds(played.inLeft, played.outLeft, 0.5f, 0, period);
    EXPECT_GT(std::count(kinds.begin() + 100, kinds.begin() + 1000, BlockKind::wet), 800) << "served while it answered";
    EXPECT_GT(std::count(kinds.end() - 300, kinds.end(), BlockKind::wet), 0) << "wet again after the restart";
}

// A job edited since the chain started (its slots swapped): no state goes
// into the entry of another plug-in; the save is refused, saying why.
TEST(LiveParameters, ASaveRefusesAJobEditedSinceTheChainStarted)
{
    TempDir dir;
    const auto chainOf = [&](const std::string& first, const std::string& second) {
        return R"({"fx_chain": [{"type": "vst3", "path": ")" + first + R"("}, {"type": "vst3", "path": ")" + second +
               R"("}]})";
    };
    const std::string job = dir.write("chain.json", chainOf(dpfGainBundle(), testGainBundle()));
    auto chain = open(liveOptionsFor(job, rate, period));
    ASSERT_TRUE(waitForState(*chain, client::LiveState::wet));
    dir.write("chain.json", chainOf(testGainBundle(), dpfGainBundle()));
    const std::string saved = (dir.path / "saved.json").string();
    std::string error;
    EXPECT_FALSE(client::saveJob(*chain, saved, error));
    EXPECT_NE(error.find("slot 0 of the job is vst3 " + testGainBundle() + " and the chain plays vst3 " +
                         dpfGainBundle() + ": the job changed since the chain started"),
              std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace tarvo
