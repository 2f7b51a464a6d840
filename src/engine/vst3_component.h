// What JUCE's VST3 hosting does not do for us, done on the plug-in's own
// VST3 component (reached through JUCE's extensions):
// - the latency is asked once the plug-in is active, which is when a
//   look-ahead plug-in knows it (JUCE asks just before activating it);
// - the component is released last. JUCE drops its reference to the
//   component before those to the same plug-in's processor, controller and
//   connection points, and plug-ins that check (every DPF one) complain or
//   leak. Holding one reference of our own until JUCE has let go of the
//   plug-in makes the component's end come after all of those.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <optional>

namespace tarvo {

// One counted reference to a plug-in's VST3 component; empty for other
// kinds. Move-only; it releases its reference when it goes.
struct Vst3Component {
    void* component = nullptr;  // a Steinberg::Vst::IComponent we hold a reference to

    Vst3Component() = default;
    Vst3Component(Vst3Component&& other) noexcept;
    Vst3Component& operator=(Vst3Component&& other) noexcept;
    Vst3Component(const Vst3Component&) = delete;
    Vst3Component& operator=(const Vst3Component&) = delete;
    ~Vst3Component();
};

// A reference to the instance's VST3 component (empty for other kinds).
Vst3Component holdVst3Component(juce::AudioPluginInstance& instance);

// The latency the plug-in's audio processor gives now (call it once the
// plug-in is active); nothing when there is no component.
std::optional<std::int32_t> vst3Latency(const Vst3Component& held);

void releaseVst3Component(Vst3Component& held);

}  // namespace tarvo
