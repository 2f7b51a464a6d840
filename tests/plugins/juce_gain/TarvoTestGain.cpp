// A stereo gain for the tests. Its parameters are its state, so a test can set
// them through the host and ask for a .vstpreset: "gain" (linear, 0..4),
// "latency" (samples, 0..4096; reported and applied as a real delay), "crash"
// (when on, the first processed block writes through a null pointer),
// "crashOnLoad" (restoring a state with it on writes through a null pointer)
// "throwInPrepare" (prepareToPlay throws) and "slow" (milliseconds each
// processed block sleeps: a bridge that is late on purpose). Whatever the parameters, a
// block holding the sample crashMarker (far outside any real audio) crashes
// it too, so that one file of a batch can carry its own crash; and a block
// holding the sample hangMarker stalls it in its audio callback for good
// (until the process is killed), so that a file can carry a hang.
// Its editor is one slider for "gain" over the whole width (a test clicks
// at a known share of it); with TARVO_TEST_GAIN_EDITOR=crash the editor
// crashes as it opens, with =hang it never opens, with =crash-on-close it
// crashes as it goes once the plug-in has given its state. With
// TARVO_TEST_GAIN_POSTED_LOAD set it is silent until a message it posts to
// its message thread as it is prepared has run, as a plug-in that finishes
// loading there is.
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <stdexcept>
#include <vector>

namespace {

constexpr float crashMarker = 12345.0f;
constexpr float hangMarker = 23456.0f;

[[gnu::noinline]] void writeThroughNull()
{
    volatile int* volatile nowhere = nullptr;  // opaque to the optimiser: a real fault
    *nowhere = 1;
}

std::atomic<int> editorsOpen{0};
std::atomic<bool> stateGivenWhileEditing{false};

constexpr int editorWidth = 400;
constexpr int editorHeight = 120;

class GainEditor final : public juce::AudioProcessorEditor {
public:
    GainEditor(juce::AudioProcessor& processor, juce::RangedAudioParameter& gain)
        : AudioProcessorEditor(processor), attachment(gain, slider)
    {
        slider.setSliderStyle(juce::Slider::LinearHorizontal);
        slider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
        addAndMakeVisible(slider);
        setSize(editorWidth, editorHeight);
        ++editorsOpen;
    }
    // With =crash-on-close, an editor that goes after its plug-in gave its
    // state while it was open crashes: a host that saved first has the state.
    ~GainEditor() override
    {
        --editorsOpen;
        const char* fault = std::getenv("TARVO_TEST_GAIN_EDITOR");
        if (fault != nullptr && std::strcmp(fault, "crash-on-close") == 0 && stateGivenWhileEditing.load())
            writeThroughNull();
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff3a7bd5)); }
    void resized() override { slider.setBounds(0, 40, editorWidth, 40); }

private:
    juce::Slider slider;
    juce::SliderParameterAttachment attachment;
};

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
        addParameter(crashOnLoad = new juce::AudioParameterBool({"crashOnLoad", 1}, "Crash on load", false));
        addParameter(throwInPrepare = new juce::AudioParameterBool({"throwInPrepare", 1}, "Throw in prepare", false));
        addParameter(slow = new juce::AudioParameterInt({"slow", 1}, "Slow", 0, 1000, 0));
        // Milliseconds its state takes to give, as a plug-in with a large state may.
        addParameter(slowState = new juce::AudioParameterInt({"slowState", 1}, "Slow state", 0, 100000, 0));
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
    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override
    {
        if (const char* fault = std::getenv("TARVO_TEST_GAIN_EDITOR")) {
            if (std::strcmp(fault, "crash") == 0)
                writeThroughNull();
            if (std::strcmp(fault, "hang") == 0)
                for (;;)
                    juce::Thread::sleep(100);
        }
        return new GainEditor(*this, *gain);
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
            && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

    void prepareToPlay(double, int) override
    {
        if (throwInPrepare->get())
            throw std::runtime_error("TarvoTestGain: asked to throw in prepareToPlay");
        delayFrames = latency->get();
        setLatencySamples(delayFrames);
        for (auto& line : delayLines)
            line.assign(static_cast<std::size_t>(delayFrames), 0.0f);
        delayPosition = 0;
        if (std::getenv("TARVO_TEST_GAIN_POSTED_LOAD") != nullptr) {
            loaded->store(false);
            juce::MessageManager::callAsync([flag = loaded] { flag->store(true); });
        }
    }

    void releaseResources() override {}

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const float factor = gain->get();
        const int frames = buffer.getNumSamples();
        if (!loaded->load()) {
            buffer.clear();
            return;
        }
        if (crash->get())
            writeThroughNull();
        if (slow->get() > 0)
            juce::Thread::sleep(slow->get());
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = 0; i < frames; ++i) {
                if (buffer.getReadPointer(channel)[i] == crashMarker)
                    writeThroughNull();
                if (buffer.getReadPointer(channel)[i] == hangMarker)
                    for (;;)
                        juce::Thread::sleep(100);
            }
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
        // A plug-in that talks on standard output, no line end, as some do.
        if (std::getenv("TARVO_TEST_GAIN_CHATTER") != nullptr) {
            std::fputs("TarvoTestGain says hello ", stdout);
            std::fflush(stdout);
        }
        if (slowState->get() > 0)
            juce::Thread::sleep(slowState->get());
        if (editorsOpen.load() > 0)
            stateGivenWhileEditing.store(true);
        juce::MemoryOutputStream stream(destination, false);
        stream.writeFloat(gain->get());
        stream.writeInt(latency->get());
        stream.writeBool(crash->get());
        stream.writeBool(crashOnLoad->get());
        stream.writeBool(throwInPrepare->get());
        stream.writeInt(slow->get());
        stream.writeInt(slowState->get());
    }

    void setStateInformation(const void* data, int size) override
    {
        juce::MemoryInputStream stream(data, static_cast<std::size_t>(size), false);
        *gain = stream.readFloat();
        *latency = stream.readInt();
        *crash = stream.readBool();
        *crashOnLoad = stream.readBool();
        *throwInPrepare = stream.readBool();
        *slow = stream.isExhausted() ? 0 : stream.readInt();
        *slowState = stream.isExhausted() ? 0 : stream.readInt();
        if (crashOnLoad->get())
            writeThroughNull();
        // The host asks for the latency before it prepares us.
        setLatencySamples(latency->get());
    }

private:
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterInt* latency = nullptr;
    juce::AudioParameterBool* crash = nullptr;
    juce::AudioParameterBool* crashOnLoad = nullptr;
    juce::AudioParameterBool* throwInPrepare = nullptr;
    juce::AudioParameterInt* slow = nullptr;
    juce::AudioParameterInt* slowState = nullptr;
    // Shared with the posted message, which may run after this instance has gone.
    std::shared_ptr<std::atomic<bool>> loaded = std::make_shared<std::atomic<bool>>(true);
    std::vector<float> delayLines[2];
    int delayFrames = 0;
    std::size_t delayPosition = 0;
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TarvoTestGain();
}
