// What the wrapper's tests share: bundles made by the real tarvo_wrap in a
// folder of the test's own, the jobs they wrap, and a test signal.
#pragma once

#include "bridge_support.h"
#include "ffmpeg_uri.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace tarvo::testing_support {

inline std::string testVst3(const char* name)
{
    return std::string(TARVO_TEST_VST3_DIR) + "/" + name + ".vst3";
}

inline std::string testLv2(const char* name)
{
    return std::string(TARVO_TEST_LV2_DIR) + "/" + name + ".lv2";
}

// The folder the test's bundles go to (LV2_PATH for its hosts).
inline std::string lv2Folder(const TempDir& dir)
{
    return (dir.path / "lv2").string();
}

struct Wrapped {
    std::string uri;     // the plug-in's, from tarvo_wrap's line
    std::string bundle;  // its folder
    BridgeRun run;
};

// tarvo_wrap ARGUMENTS --dir FOLDER, which must make one bundle.
inline Wrapped wrapInto(const TempDir& dir, std::vector<std::string> arguments)
{
    arguments.insert(arguments.end(), {"--dir", lv2Folder(dir)});
    Wrapped wrapped;
    wrapped.run = runProgram(TARVO_WRAP_PATH, arguments, 180000);
    EXPECT_EQ(wrapped.run.exit.exitCode, 0) << testing::PrintToString(wrapped.run.lines) << wrapped.run.output;
    std::smatch found;
    const std::regex line(" -> (\\S+) \\((urn:tarvo:wrap:[0-9a-f]+),");
    if (std::regex_search(wrapped.run.output, found, line)) {
        wrapped.bundle = found[1];
        wrapped.uri = found[2];
    } else {
        ADD_FAILURE() << "tarvo_wrap said: " << wrapped.run.output << testing::PrintToString(wrapped.run.lines);
    }
    return wrapped;
}

// A one-slot job of a test plug-in with parameters in its own units
// (`parameters` is the JSON object's inside: "\"Gain\": 2").
inline std::string jobOfOne(const TempDir& dir, const std::string& name, const std::string& type,
                           const std::string& path, const std::string& parameters = {})
{
    std::string slot = "{\"type\": \"" + type + "\", \"path\": \"" + path + "\"";
    if (!parameters.empty())
        slot += ", \"parameters\": {" + parameters + "}";
    return dir.write(name, "{\"fx_chain\": [" + slot + "}]}");
}

// Noise at a third of full scale, the two channels apart.
struct Stereo {
    std::vector<float> left, right;
};
inline Stereo noise(std::size_t frames, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.33f, 0.33f);
    Stereo signal;
    for (std::size_t i = 0; i < frames; ++i) {
        signal.left.push_back(sample(random));
        signal.right.push_back(sample(random));
    }
    return signal;
}

// `signal` times `gain`, `delay` frames late (silence before).
inline std::vector<float> delayedTimes(const std::vector<float>& signal, std::size_t delay, float gain)
{
    std::vector<float> out(signal.size(), 0.0f);
    for (std::size_t i = delay; i < signal.size(); ++i)
        out[i] = signal[i - delay] * gain;
    return out;
}

}  // namespace tarvo::testing_support
