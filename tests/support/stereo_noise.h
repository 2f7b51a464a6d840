// Planar stereo noise at half scale, the same for a given seed: input that
// any misplaced or altered sample shows in.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace tarvo::testing_support {

struct Noise {
    std::vector<float> left, right;
    Noise(std::size_t frames, unsigned seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        for (std::size_t i = 0; i < frames; ++i) {
            left.push_back(sample(random));
            right.push_back(sample(random));
        }
    }
};

}  // namespace tarvo::testing_support
