// The engine side's report cursor against a block in plain memory, with the
// bridge's own postReport writing the entries.
#include "bridge/shared_block.h"
#include "client/bridge_lines.h"
#include "client/detail/session.h"
#include "job/job_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

struct MemoryBlock {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(sharedBlockBytes / 4, 0);
    client::EngineBlock block;
    MemoryBlock() { block.mapping.view = reinterpret_cast<std::uint8_t*>(words.data()); }
    void post(std::int32_t value) { postReport(block.mapping.view, progressCode, value); }
};

std::vector<std::int32_t> readAll(const client::EngineBlock& block, client::ReportCursor& cursor)
{
    std::vector<std::int32_t> values;
    ReportEntry entry;
    while (client::nextReport(block, cursor, entry))
        values.push_back(entry.value);
    return values;
}

TEST(ReportCursor, ReadsEveryEntryOfAReaderThatKeepsUp)
{
    MemoryBlock memory;
    client::ReportCursor cursor;
    for (int i = 1; i <= 7; ++i)
        memory.post(i);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cursor.lost, 0u);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{}));
}

// Exactly 8 behind, the oldest entry's slot is the one the bridge writes
// next, possibly at this moment: it counts as lost, never as read.
TEST(ReportCursor, EightBehindCountsTheOldestAsLost)
{
    MemoryBlock memory;
    client::ReportCursor cursor;
    for (int i = 1; i <= 8; ++i)
        memory.post(i);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cursor.lost, 1u);
}

TEST(ReportCursor, FarBehindSkipsToTheNewestSafeEntriesAcrossTheWrap)
{
    MemoryBlock memory;
    memory.words[static_cast<std::size_t>(HeaderWord::reportCount)] = 0xfffffffau;
    client::ReportCursor cursor{0xfffffffau, 0};
    for (int i = 1; i <= 20; ++i)
        memory.post(i);
    EXPECT_EQ(readAll(memory.block, cursor), (std::vector<std::int32_t>{14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(cursor.lost, 13u);
    EXPECT_EQ(cursor.next, 0xfffffffau + 20u);
}

// The first latency report holds one entry per slot, posted before `ready`.
// Entries are placed by their code; beyond the 8 the ring holds, the first
// slots' entries are lost and those slots are unknown.
struct LatencyCase {
    std::uint32_t slots;
    std::uint32_t counterStart;
};

class FirstLatencies : public testing::TestWithParam<LatencyCase> {};

TEST_P(FirstLatencies, ArePlacedBySlotAndTheLostOnesAreUnknown)
{
    const LatencyCase& c = GetParam();
    MemoryBlock memory;
    memory.words[static_cast<std::size_t>(HeaderWord::reportCount)] = c.counterStart;
    for (std::uint32_t slot = 0; slot < c.slots; ++slot)
        postReport(memory.block.mapping.view, static_cast<std::int32_t>(slot), static_cast<std::int32_t>(100 + slot));
    client::ReportCursor cursor{c.counterStart, 0};
    const client::ChainLatencies latencies = client::readFirstLatencies(memory.block, cursor, c.slots);

    ASSERT_EQ(latencies.slots.size(), c.slots);
    const std::uint32_t lost = c.slots > 8 ? c.slots - 8 : 0;
    std::int64_t sum = 0;
    for (std::uint32_t slot = 0; slot < c.slots; ++slot) {
        if (slot < lost) {
            EXPECT_FALSE(latencies.slots[slot].has_value()) << slot;
        } else {
            ASSERT_TRUE(latencies.slots[slot].has_value()) << slot;
            EXPECT_EQ(*latencies.slots[slot], static_cast<std::int32_t>(100 + slot));
        }
        sum += 100 + slot;
    }
    EXPECT_EQ(latencies.complete, lost == 0);
    EXPECT_EQ(latencies.total, lost == 0 ? sum : 0) << "an incomplete total comes from the prepared line";
    EXPECT_EQ(cursor.lost, lost);
    EXPECT_EQ(cursor.next, c.counterStart + c.slots);
}

// A count the bridge wrote that no chain of the job could post (a broken
// or hostile bridge) makes no more slots than the chain has.
TEST(FirstLatencyCount, AWildCountGivesNoMoreSlotsThanTheChainHas)
{
    for (const std::uint32_t wild : {0x7fffffffu, 0xfffffff0u, 1000000u}) {
        MemoryBlock memory;
        for (std::int32_t slot = 0; slot < 8; ++slot)
            postReport(memory.block.mapping.view, slot % 2, 7);
        memory.words[static_cast<std::size_t>(HeaderWord::reportCount)] = wild;
        client::ReportCursor cursor{0, 0};
        const client::ChainLatencies latencies = client::readFirstLatencies(memory.block, cursor, 2);
        EXPECT_EQ(latencies.slots.size(), 2u) << wild;
        EXPECT_EQ(cursor.next, wild);
    }
    // A chain of no slots is one entry, as the bridge posts it.
    MemoryBlock memory;
    postReport(memory.block.mapping.view, 0, 0);
    postReport(memory.block.mapping.view, 5, 0);
    client::ReportCursor cursor{0, 0};
    EXPECT_EQ(client::readFirstLatencies(memory.block, cursor, 0).slots.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Chains, FirstLatencies,
                         testing::Values(LatencyCase{1, 0}, LatencyCase{8, 0}, LatencyCase{9, 0}, LatencyCase{12, 0},
                                         LatencyCase{12, 0xfffffffbu}),
                         [](const auto& info) {
                             return std::to_string(info.param.slots) + "_slots" +
                                    (info.param.counterStart != 0 ? "_across_the_wrap" : "");
                         });

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// The client's copy of a job opts in to the wake-ups and changes nothing
// else the bridge reads.
TEST(WakeUpsJob, OptsInAndKeepsEverythingElseTheBridgeReads)
{
    for (const std::string& job : {std::string(R"({"sample_rate": 96000, "fx_chain": [{"path": "a"}]})"),
                                  std::string("{\n}"), std::string("{}"),
                                  std::string(R"({"wake_ups": false, "block_size": 64})"),
                                  std::string("not json at all [1]")}) {
        const std::string copy = client::jobTextWithWakeUps(job);
        const JobSettings before = loadJobSettings(job);
        const JobSettings after = loadJobSettings(copy);
        EXPECT_TRUE(after.wakeUps) << copy;
        EXPECT_EQ(after.jobSampleRate, before.jobSampleRate) << copy;
        EXPECT_EQ(after.jobBlockSize, before.jobBlockSize) << copy;
        EXPECT_EQ(after.chainText, before.chainText) << copy;
    }
    EXPECT_EQ(client::jobTextWithWakeUps("{}"), R"({"wake_ups": true})");
    EXPECT_EQ(client::jobTextWithWakeUps(R"( {"fx_chain": []})"), R"( {"wake_ups": true, "fx_chain": []})");
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

struct FailedPluginCase {
    const char* name;
    std::string line;
    std::optional<std::string> path;
};

class FailedPluginPaths : public testing::TestWithParam<FailedPluginCase> {};

// The path of a line saying a slot's plug-in did not load, as the engine
// writes it for VST3 and (reason first, in brackets) for LV2; nothing for
// any other line.
TEST_P(FailedPluginPaths, AreTheLinesPath)
{
    EXPECT_EQ(client::failedPluginPath(GetParam().line), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Lines, FailedPluginPaths, testing::Values(
    FailedPluginCase{"vst3_not_found", "[TarvoEngine] slot 0 no VST3 desc: /p/A (1).vst3", "/p/A (1).vst3"},
    FailedPluginCase{"vst3_not_created", "[TarvoEngine] slot 2 createInstance fail: /p/B.vst3", "/p/B.vst3"},
    FailedPluginCase{"lv2_not_found", "[TarvoEngine] slot 0 no LV2 plugin (no such plug-in): urn:a:b", "urn:a:b"},
    FailedPluginCase{"lv2_reason_with_colons",
                     "[TarvoEngine] slot 1 createInstance fail (plugin requires missing features: http://x#y): http://p/q",
                     "http://p/q"},
    FailedPluginCase{"lv2_path_with_bracket", "[TarvoEngine] slot 0 no LV2 plugin (no such plug-in or bundle folder): /a): b.lv2",
                     "/a): b.lv2"},
    FailedPluginCase{"preset_line", "[TarvoEngine] slot 0 preset \"Nope\": no such preset", std::nullopt},
    FailedPluginCase{"not_the_engine", "tarvo_render: createInstance fail: x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
