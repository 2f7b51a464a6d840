// A stereo gain built with DPF, so that the tests cover a VST3 implementation
// other than JUCE's. One parameter, "gain" (linear, 0..2, default 0.5).
#include "DistrhoPlugin.hpp"

START_NAMESPACE_DISTRHO

class TarvoDpfGain : public Plugin {
public:
    // One parameter, no programs, no states: index 0 is the only one the methods below act on.
    TarvoDpfGain() : Plugin(1, 0, 0) {}

protected:
    const char* getLabel() const override { return "TarvoDpfGain"; }
    const char* getDescription() const override { return "Stereo gain for the tarvo_bridge tests"; }
    const char* getMaker() const override { return "Tarvo"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    // The last letter sets this ID apart from the test synth's, which ends in 's'.
    int64_t getUniqueId() const override { return d_cconst('T', 'd', 'p', 'g'); }

    void initParameter(uint32_t index, Parameter& parameter) override
    {
        if (index != 0)
            return;
        parameter.hints = kParameterIsAutomatable;
        parameter.name = "Gain";
        parameter.symbol = "gain";
        parameter.ranges.def = 0.5f;
        parameter.ranges.min = 0.0f;
        parameter.ranges.max = 2.0f;
    }

    float getParameterValue(uint32_t index) const override { return index == 0 ? gain : 0.0f; }

    void setParameterValue(uint32_t index, float value) override
    {
        if (index == 0)
            gain = value;
    }

    // The gain applies at once, without smoothing or clipping: an input of 0.75 at gain 2 comes
    // out as 1.5. Each sample is read before its slot is written, so a channel processed in place
    // also works.
    void run(const float** inputs, float** outputs, uint32_t frames) override
    {
        for (uint32_t channel = 0; channel < 2; ++channel)
            for (uint32_t i = 0; i < frames; ++i)
                outputs[channel][i] = inputs[channel][i] * gain;
    }

private:
    // Equal to ranges.def in initParameter, so that the value read back before any change is the
    // declared default.
    float gain = 0.5f;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarvoDpfGain)
};

Plugin* createPlugin()
{
    return new TarvoDpfGain();
}

END_NAMESPACE_DISTRHO
