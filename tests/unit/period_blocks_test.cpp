// JACK's period as the live chains' blocks: the plan for periods a server
// may run with, and the re-blocking of a period that is no whole number of
// blocks, checked through a rack whose chains play their dry fallback.
#include "period_blocks.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tarvo::live {
namespace {

struct PlanCase {
    std::uint32_t period, blockSize, carryFrames;
    bool served = true;
};

class PeriodPlans : public testing::TestWithParam<PlanCase> {};

TEST_P(PeriodPlans, TakeWholeBlocksWhereThePeriodAllowsAndCarryOtherwise)
{
    const PlanCase& c = GetParam();
    const PeriodPlan plan = planPeriod(c.period);
    EXPECT_EQ(plan.served, c.served);
    if (!c.served)
        return;
    EXPECT_EQ(plan.blockSize, c.blockSize);
    EXPECT_EQ(plan.carryFrames, c.carryFrames);
    EXPECT_LE(plan.blockSize, 256u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodPlans, testing::Values(
    PlanCase{16, 16, 0}, PlanCase{128, 128, 0}, PlanCase{256, 256, 0},
    PlanCase{480, 240, 0}, PlanCase{960, 240, 0}, PlanCase{1000, 250, 0},
    PlanCase{1024, 256, 0}, PlanCase{2048, 256, 0}, PlanCase{8192, 256, 0},
    PlanCase{257, 256, 255}, PlanCase{1021, 256, 255}, PlanCase{8191, 256, 255},
    PlanCase{8193, 0, 0, false}),
    [](const auto& info) { return "period_" + std::to_string(info.param.period); });

// A bridge that cannot start: the chains play the dry input, which shows
// the re-blocking as it is, a constant delay of carryFrames whatever the
// calls' sizes.
TEST(PeriodBlocks, ReblockedPeriodsComeBackWholeAndInOrderAfterTheCarry)
{
    for (const std::uint32_t period : {257u, 1021u, 8191u}) {
        std::vector<client::LiveOptions> tracks(2);
        for (client::LiveOptions& options : tracks) {
            options.bridgePath = "/nonexistent/tarvo_bridge";
            options.jobPath = "/nonexistent/job.json";
            options.blockSize = 256;
            options.maxRestarts = 0;
        }
        std::string error;
        client::LiveRackHandle rack = client::openLiveRack(tracks, error);
        ASSERT_NE(rack, nullptr) << error;
        PeriodBlocks blocks;
        makePeriodBlocks(blocks, 2);
        startPeriod(blocks, period);
        const std::uint32_t carry = blocks.plan.carryFrames;
        ASSERT_EQ(carry, 255u);

        const std::size_t calls = 40;
        std::vector<float> in(period * calls), out[2][2];
        std::iota(in.begin(), in.end(), 1.0f);
        for (auto& track : out)
            for (auto& channel : track)
                channel.assign(in.size(), -1.0f);
        for (std::size_t call = 0; call < calls; ++call) {
            const std::size_t at = call * period;
            client::RackTrack jack[2];
            for (std::size_t t = 0; t < 2; ++t)
                jack[t] = {in.data() + at, in.data() + at, out[t][0].data() + at, out[t][1].data() + at};
            servePeriod(blocks, *rack, jack, period);
        }
        for (const auto& track : out)
            for (const auto& channel : track) {
                for (std::size_t i = 0; i < carry; ++i)
                    ASSERT_EQ(channel[i], 0.0f) << period << " frame " << i;
                for (std::size_t i = carry; i < channel.size(); ++i)
                    ASSERT_EQ(channel[i], in[i - carry]) << period << " frame " << i;
            }
    }
}

}  // namespace
}  // namespace tarvo::live
