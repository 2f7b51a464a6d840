/*
 * Keeps the transport the chain's plug-ins see and works out the musical position from it.
 * Settings bring tempo and time signature, moveTransport brings the time, and getPosition derives
 * beats and bars afresh at each call. Both must be set before a position means anything.
 */
#include "engine/play_head.h"

#include <cmath>

namespace tarvo {

void setTransportSettings(Transport& transport, const HostSettings& settings)
{
    transport.tempo = settings.tempo;
    transport.timeSigNumerator = settings.timeSigNumerator;
    transport.timeSigDenominator = settings.timeSigDenominator;
}

// Seconds and samples are stored as given, not derived from each other, so the caller must keep
// them in step.
void moveTransport(Transport& transport, double sampleRate, double seconds, std::int64_t samples)
{
    transport.sampleRate = sampleRate;
    transport.seconds = seconds;
    transport.samples = samples;
    transport.playing = true;
}

double quarterNotesAt(const Transport& transport)
{
    // One tempo is taken to hold from time zero: 3.5 s at 120 gives 7 quarter notes.
    return transport.seconds * transport.tempo / 60.0;
}

// In 6/8 a bar is 3 quarters, so at quarter 7 the last bar began at 6. Neither part of the time
// signature may be zero, as both end up in a divisor.
double lastBarStartAt(const Transport& transport)
{
    // A bar of N/D holds N × 4/D quarter notes.
    const double barQuarters = transport.timeSigNumerator * 4.0 / transport.timeSigDenominator;
    return std::floor(quarterNotesAt(transport) / barQuarters) * barQuarters;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> ChainPlayHead::getPosition() const
{
    PositionInfo position;
    position.setTimeInSamples(transport.samples);
    position.setTimeInSeconds(transport.seconds);
    position.setBpm(transport.tempo);
    position.setTimeSignature(TimeSignature{transport.timeSigNumerator, transport.timeSigDenominator});
    position.setPpqPosition(quarterNotesAt(transport));
    position.setPpqPositionOfLastBarStart(lastBarStartAt(transport));
    const double barQuarters = transport.timeSigNumerator * 4.0 / transport.timeSigDenominator;
    // Counts whole bars already passed, from zero: quarter 7 in 6/8 gives 2.
    position.setBarCount(static_cast<std::int64_t>(std::floor(quarterNotesAt(transport) / barQuarters)));
    position.setIsPlaying(transport.playing);
    return position;
}

}  // namespace tarvo
