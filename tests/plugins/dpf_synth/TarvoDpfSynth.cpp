// An instrument for the tests whose output says which note is held and
// since which frame, so that a test reads the timing of every event to the
// frame: while note N is held, the left channel is Level * N / 128 and the
// right channel counts the frames since its note-on (1 at the note-on's own
// frame, 2 at the next, ...). With no note held both are 0. The latest
// note-on wins; a note-off (or a note-on of velocity 0) of the held note
// ends it. One parameter, "Level" (0..1, default 1).
#include "DistrhoPlugin.hpp"

START_NAMESPACE_DISTRHO

class TarvoDpfSynth : public Plugin {
public:
    TarvoDpfSynth() : Plugin(1, 0, 0) {}

protected:
    const char* getLabel() const override { return "TarvoDpfSynth"; }
    const char* getDescription() const override { return "Note and timing reader for the tarvo_bridge tests"; }
    const char* getMaker() const override { return "Tarvo"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('T', 'd', 'p', 's'); }

    void initParameter(uint32_t index, Parameter& parameter) override
    {
        if (index != 0)
            return;
        parameter.hints = kParameterIsAutomatable;
        parameter.name = "Level";
        parameter.symbol = "level";
        parameter.ranges.def = 1.0f;
        parameter.ranges.min = 0.0f;
        parameter.ranges.max = 1.0f;
    }

    float getParameterValue(uint32_t index) const override { return index == 0 ? level : 0.0f; }

    void setParameterValue(uint32_t index, float value) override
    {
        if (index == 0)
            level = value;
    }

    void activate() override
    {
        note = -1;
        held = 0;
    }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events, uint32_t eventCount) override
    {
        uint32_t next = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            for (; next < eventCount && events[next].frame <= i; ++next)
                take(events[next]);
            if (note >= 0) {
                ++held;
                outputs[0][i] = level * static_cast<float>(note) / 128.0f;
                outputs[1][i] = static_cast<float>(held);
            } else {
                outputs[0][i] = 0.0f;
                outputs[1][i] = 0.0f;
            }
        }
    }

private:
    void take(const MidiEvent& event)
    {
        if (event.size < 3)
            return;
        const uint8_t kind = event.data[0] & 0xf0;
        const int key = event.data[1] & 0x7f;
        const int velocity = event.data[2] & 0x7f;
        if (kind == 0x90 && velocity > 0) {
            note = key;
            held = 0;
        } else if ((kind == 0x80 || kind == 0x90) && key == note) {
            note = -1;
            held = 0;
        }
    }

    float level = 1.0f;
    int note = -1;
    uint32_t held = 0;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarvoDpfSynth)
};

Plugin* createPlugin()
{
    return new TarvoDpfSynth();
}

END_NAMESPACE_DISTRHO
