// What the engine's tests with real plug-ins share: a fixture whose job
// texts name the plug-ins and presets by placeholders, and noise run
// through an engine.
#pragma once

#include "engine/tarvo_engine.h"

#include "juce_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarvo::testing_support {

// Presets are made once for the whole suite: each one loads a plug-in.
class EngineWithPlugins : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        placeholders = {
            {"@GAIN@", testGainBundle()},
            {"@DPF@", dpfGainBundle()},
            {"@MAXIM@", zamBundle("ZaMaximX2")},
            {"@COMP@", zamBundle("ZamCompX2")},
#ifdef TARVO_TEST_LV2_DIR
            {"@DPF_LV2@", std::string(TARVO_TEST_LV2_DIR) + "/TarvoDpfGain.lv2"},
#endif
            // gain 3 with a 64-sample delay; gain 0 (silence)
            {"@GAIN3_LAT64@", makePresetBase64(testGainBundle(), {{"Gain", 0.75f}, {"Latency", 64.0f / 4096.0f}})},
            {"@GAIN0@", makePresetBase64(testGainBundle(), {{"Gain", 0.0f}})},
            {"@GAIN2@", makePresetBase64(testGainBundle(), {{"Gain", 0.5f}})},
        };
    }

    // Checked per test, not in SetUpTestSuite: a failure there would only
    // mark the tests skipped.
    void SetUp() override
    {
        for (const auto& [key, value] : placeholders)
            ASSERT_FALSE(value.empty()) << key;
    }

    static std::string expand(std::string text)
    {
        for (const auto& [key, value] : placeholders) {
            for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        }
        return text;
    }

    // Runs `chunks` calls of `frames` frames of noise through the engine and
    // returns input and output, left channel then right, concatenated.
    static void runNoise(TarvoEngine& engine, std::uint32_t frames, int chunks,
                         std::vector<float>& input, std::vector<float>& output)
    {
        std::mt19937 random(1234);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        const std::size_t total = static_cast<std::size_t>(frames) * static_cast<std::size_t>(chunks);
        input.assign(2 * total, 0.0f);
        for (float& sample : input)
            sample = noise(random);
        output = input;
        for (int chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t at = static_cast<std::size_t>(chunk) * frames;
            process(engine, output.data() + at, output.data() + total + at, frames);
        }
    }

    static inline std::map<std::string, std::string> placeholders;
};

}  // namespace tarvo::testing_support
