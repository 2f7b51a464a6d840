/*
 * Takes a counted reference to a plug-in's VST3 component, asks its audio processor for the
 * latency, and gives the reference back. holdVst3Component finds the component through a visitor
 * and adds the reference; the move operations hand it on, and releaseVst3Component, which the
 * destructor also calls, drops it. An empty holder passes through all of them without a call on a
 * component.
 */
#include "engine/vst3_component.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <limits>

namespace tarvo {

namespace {

Steinberg::Vst::IComponent* componentOf(const Vst3Component& held)
{
    return static_cast<Steinberg::Vst::IComponent*>(held.component);
}

struct ComponentFinder final : juce::ExtensionsVisitor {
    Steinberg::Vst::IComponent* found = nullptr;
    void visitVST3Client(const VST3Client& client) override { found = client.getIComponentPtr(); }
};

}  // namespace

Vst3Component::Vst3Component(Vst3Component&& other) noexcept : component(other.component)
{
    other.component = nullptr;
}

Vst3Component& Vst3Component::operator=(Vst3Component&& other) noexcept
{
    // Without this test a move onto itself would release the reference and leave the holder empty.
    if (this != &other) {
        releaseVst3Component(*this);
        component = other.component;
        other.component = nullptr;
    }
    return *this;
}

Vst3Component::~Vst3Component()
{
    releaseVst3Component(*this);
}

Vst3Component holdVst3Component(juce::AudioPluginInstance& instance)
{
    ComponentFinder finder;
    instance.getExtensions(finder);
    Vst3Component held;
    if (finder.found != nullptr) {
        finder.found->addRef();
        held.component = finder.found;
    }
    return held;
}

std::optional<std::int32_t> vst3Latency(const Vst3Component& held)
{
    Steinberg::Vst::IComponent* component = componentOf(held);
    if (component == nullptr)
        return std::nullopt;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    if (component->queryInterface(Steinberg::Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&processor))
            != Steinberg::kResultOk
        || processor == nullptr)
        return std::nullopt;
    const Steinberg::uint32 latency = processor->getLatencySamples();
    // queryInterface added a reference to the processor, given back as soon as the number is read.
    processor->release();
    // An unsigned count; beyond an int32 it is no latency anyone can compensate.
    if (latency > static_cast<Steinberg::uint32>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(latency);
}

void releaseVst3Component(Vst3Component& held)
{
    if (Steinberg::Vst::IComponent* component = componentOf(held)) {
        // Emptied before the release, so a second call finds nothing to drop.
        held.component = nullptr;
        component->release();
    }
}

}  // namespace tarvo
