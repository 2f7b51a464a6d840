// Latency changes of a plug-in while it serves. A VST3 plug-in whose
// look-ahead changes calls restartComponent(kLatencyChanged); JUCE then asks
// it for its latency at once (on this thread, the message thread, inside the
// plug-in's own process call) and tells the instance's listeners when the
// value moved. The format asks the host to deactivate and reactivate the
// plug-in before it takes the new latency: the engine does that between two
// batches, off the audio path, and reads the latency the plug-in gives once
// active again. A plug-in that gives its new value only after that cycle is
// not seen to change (JUCE's hosting does not pass the restart's flags on).
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace tarvo {

struct LatencyWatch final : juce::AudioProcessorListener {
    std::atomic<bool> changed{false};
    bool ignoring = false;  // while the engine itself sets the instance's latency

    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.latencyChanged && !ignoring)
            changed.store(true, std::memory_order_relaxed);
    }
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
};

}  // namespace tarvo
