// What the tests of a bridge serving a real block share: a test block, one
// round trip through the bridge, and a fixture with a pass-through job.
#pragma once

#include "bridge_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::testing_support {

// A block whose every sample is `value` (left) and −`value` (right).
struct TestBlock {
    std::vector<float> left, right;
    TestBlock(std::uint32_t frames, float value) : left(frames, value), right(frames, -value)
    {
        left[0] = value + 0.25f;  // not constant: a reversed copy would show
    }
};

// Sends one block and waits for its processed copy (with an empty output
// ring before and after); false when either step fails.
inline bool roundTrip(Served& served, const TestBlock& in, TestBlock& out)
{
    const auto frames = static_cast<std::uint32_t>(in.left.size());
    out = TestBlock(frames, 0.0f);
    return client::pushBlock(served.block, in.left.data(), in.right.data(), frames)
        && waitFor([&] { return client::outputPending(served.block) == 1; })
        && client::popBlock(served.block, out.left.data(), out.right.data(), frames);
}

class BridgeServing : public testing::Test {
protected:
    TempDir dir;
    std::string passThroughJob = dir.write("pass.json", R"({"sample_rate": 44100, "block_size": 256, "fx_chain": []})");
};

}  // namespace tarvo::testing_support
