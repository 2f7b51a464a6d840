// What the tests of tarvo_render share: where it is, its blocks and partial
// files looked for, and a fixture with a folder of jobs.
#pragma once

#include "bridge_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarvo::testing_support {

inline std::string renderPath()
{
    return TARVO_RENDER_PATH;
}

// The lag in -range..range at which `output` best matches `input`.
inline int correlationPeak(const float* input, const float* output, int frames, int range)
{
    int best = 0;
    double bestValue = -1e300;
    for (int lag = -range; lag <= range; ++lag) {
        double sum = 0.0;
        for (int i = range; i < frames - range; ++i)
            sum += static_cast<double>(input[i]) * output[i + lag];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// When the test began (its TempDir is made first): a block file older than
// that belongs to an earlier process whose pid this render got again (Linux
// hands pids out anew after 32768 of them, and a killed render's block stays).
inline std::filesystem::file_time_type startOf(const TempDir& dir)
{
    return dir.made;
}

// A block of the render with this pid, made since `since`.
inline bool isBlockOf(const std::filesystem::directory_entry& entry, std::uint32_t renderPid,
               std::filesystem::file_time_type since)
{
    const std::string prefix = "tarvo_render_" + std::to_string(renderPid) + "_";
    std::error_code error;
    return entry.path().filename().string().rfind(prefix, 0) == 0 && entry.last_write_time(error) >= since;
}

// No block of this render (named after its pid) left behind, no partial
// output beside OUTPUT.
inline void expectNothingLeftBehind(const TempDir& dir, std::uint32_t renderPid)
{
    ASSERT_NE(renderPid, 0u);
#ifndef _WIN32
    // (A Windows mapping goes with its last handle: nothing to look for.)
    for (const auto& entry : namedMappingEntries())
        EXPECT_FALSE(isBlockOf(entry, renderPid, startOf(dir))) << entry.path();
#endif
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
}

class Render : public testing::Test {
protected:
    TempDir dir;
    std::string passJob = dir.write("pass.json", R"({"fx_chain": []})");
    std::string maximJob = dir.write("maxim.json", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]})");
    std::string missingPluginJob = dir.write("missing.json", R"({"fx_chain": [{"type": "vst3", "path": "/nonexistent/Typo.vst3"}]})");
    std::string notJsonJob = dir.write("notjson.json", R"({"fx_chain": [{"type": "vst3", "path": "/p/A.vst3",}]})");
    std::string in(const char* name) const { return (dir.path / name).string(); }
};

}  // namespace tarvo::testing_support
