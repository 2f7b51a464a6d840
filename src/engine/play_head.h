// The play head every plug-in of the chain sees: the job's tempo and time
// signature, and where the chain stands, counted in the frames it has
// processed (the clock that automation follows too). While blocks flow the
// transport plays. The engine moves it once per block; an engine's own
// transport could later be passed in the same record instead.
#pragma once

#include "job/host_settings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace tarvo {

struct Transport {
    double tempo = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    double sampleRate = 0.0;
    std::int64_t samples = 0;   // at the current rate, since serving began
    double seconds = 0.0;       // since serving began, across format changes
    bool playing = false;
};

// JUCE hands its play head to every node of the graph; the graph owns none.
struct ChainPlayHead final : juce::AudioPlayHead {
    Transport transport;
    juce::Optional<PositionInfo> getPosition() const override;
};

void setTransportSettings(Transport& transport, const HostSettings& settings);

// Where the block about to be processed starts.
void moveTransport(Transport& transport, double sampleRate, double seconds, std::int64_t samples);

// The musical positions of a transport: quarter notes since the start, and
// where the bar that holds that point began (in quarter notes too).
double quarterNotesAt(const Transport& transport);
double lastBarStartAt(const Transport& transport);

}  // namespace tarvo
