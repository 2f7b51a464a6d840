// A stereo gain for the tests. Its parameters are its state, so a test can set
// them through the host and ask for a .vstpreset: "gain" (linear, 0..4),
// "latency" (samples, 0..4096; reported and applied as a real delay) and
// "crash" (when on, the first processed block writes through a null pointer).
#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace {

class TarvoTestGain final : public juce::AudioProcessor {
public:
    TarvoTestGain()
        : AudioProcessor(BusesProperties()
                             .withInput("Input", juce::AudioChannelSet::stereo(), true)
                             .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
        addParameter(gain = new juce::AudioParameterFloat({"gain", 1}, "Gain", 0.0f, 4.0f, 1.0f));
        addParameter(latency = new juce::AudioParameterInt({"latency", 1}, "Latency", 0, 4096, 0));
        addParameter(crash = new juce::AudioParameterBool({"crash", 1}, "Crash", false));
    }

    const juce::String getName() const override { return "TarvoTestGain"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
            && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void prepareToPlay(double, int) override
    {
        delayFrames = latency->get();
        setLatencySamples(delayFrames);
        for (auto& line : delayLines)
            line.assign(static_cast<std::size_t>(delayFrames), 0.0f);
        delayPosition = 0;
    }

    void releaseResources() override {}

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (crash->get()) {
            volatile int* volatile nowhere = nullptr;  // opaque to the optimiser: a real fault
            *nowhere = 1;
        }
        const float factor = gain->get();
        const int frames = buffer.getNumSamples();
        for (int channel = 0; channel < 2 && channel < buffer.getNumChannels(); ++channel) {
            float* samples = buffer.getWritePointer(channel);
            auto& line = delayLines[static_cast<std::size_t>(channel)];
            for (int i = 0; i < frames; ++i) {
                float value = samples[i] * factor;
                if (delayFrames > 0) {
                    const std::size_t at = (delayPosition + static_cast<std::size_t>(i)) % line.size();
                    std::swap(value, line[at]);
                }
                samples[i] = value;
            }
        }
        if (delayFrames > 0)
            delayPosition = (delayPosition + static_cast<std::size_t>(frames)) % static_cast<std::size_t>(delayFrames);
    }

    void getStateInformation(juce::MemoryBlock& destination) override
    {
        juce::MemoryOutputStream stream(destination, false);
        stream.writeFloat(gain->get());
        stream.writeInt(latency->get());
        stream.writeBool(crash->get());
    }

    void setStateInformation(const void* data, int size) override
    {
        juce::MemoryInputStream stream(data, static_cast<std::size_t>(size), false);
        *gain = stream.readFloat();
        *latency = stream.readInt();
        *crash = stream.readBool();
        // The host asks for the latency before it prepares us.
        setLatencySamples(latency->get());
    }

private:
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterInt* latency = nullptr;
    juce::AudioParameterBool* crash = nullptr;
    std::vector<float> delayLines[2];
    int delayFrames = 0;
    std::size_t delayPosition = 0;
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TarvoTestGain();
}
