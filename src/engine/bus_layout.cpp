/*
 * Asks a plug-in to switch on its disabled buses, in one request first and then bus by bus, and
 * requests the starting layout again if a main bus came out different.
 */
#include "engine/bus_layout.h"

namespace tarvo {

namespace {

bool mainBusesAsBefore(const juce::AudioProcessor::BusesLayout& before, const juce::AudioProcessor::BusesLayout& now)
{
    return before.getMainInputChannelSet() == now.getMainInputChannelSet()
        && before.getMainOutputChannelSet() == now.getMainOutputChannelSet();
}

}  // namespace

void enableEveryBus(juce::AudioPluginInstance& instance)
{
    const juce::AudioProcessor::BusesLayout before = instance.getBusesLayout();
    juce::AudioProcessor::BusesLayout wanted = before;
    bool anyDisabled = false;
    for (const bool isInput : {true, false}) {
        juce::Array<juce::AudioChannelSet>& sets = isInput ? wanted.inputBuses : wanted.outputBuses;
        for (int i = 0; i < sets.size(); ++i) {
            if (!sets.getReference(i).isDisabled())
                continue;
            if (const juce::AudioProcessor::Bus* bus = instance.getBus(isInput, i)) {
                // A disabled bus has an empty channel set, so its last enabled layout supplies the
                // channels to ask for.
                sets.getReference(i) = bus->getLastEnabledLayout();
                anyDisabled = true;
            }
        }
    }
    if (!anyDisabled)
        return;
    // All at once first; a plug-in that takes only some of them, one by one.
    if (!instance.setBusesLayout(wanted)) {
        // Refusals are ignored here: a bus that declines stays disabled and the loop goes on.
        for (const bool isInput : {true, false})
            for (int i = 0; i < instance.getBusCount(isInput); ++i)
                if (juce::AudioProcessor::Bus* bus = instance.getBus(isInput, i); bus != nullptr && !bus->isEnabled())
                    bus->enable(true);
    }
    // Checked after success too: a main bus that began disabled counts as changed once enabled,
    // and the restore covers the extra buses as well.
    if (!mainBusesAsBefore(before, instance.getBusesLayout()))
        instance.setBusesLayout(before);
}

}  // namespace tarvo
