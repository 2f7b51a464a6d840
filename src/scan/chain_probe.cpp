#include "scan/chain_probe.h"

#include "engine/juce_lifetime.h"
#include "engine/lv2_hosting.h"
#include "engine/plugin_parameters.h"
#include "engine/slot_instances.h"
#include "engine/tarvo_engine.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "scan/plugin_probe.h"
#include "scan/scan_runner.h"

#if JUCE_PLUGINHOST_LV2
#include "engine/lv2_catalogue.h"
#endif

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

namespace tarvo::scan {

namespace {

using wrap::ControlDescription;
using wrap::ValuePoint;

// Points read along a parameter that shows numbers, evenly in its
// normalised range (so a logarithmic one is read as densely at its low end
// as at its high end).
constexpr int mapPoints = 129;

bool fail(const std::string& reason)
{
    std::fprintf(stderr, "tarvo_scan: %s\n", reason.c_str());
    std::fflush(stderr);
    return false;
}

// The plug-in's own normalised value for a plain one, as a job's
// "parameters" gives it.
std::optional<float> normalisedOf(juce::AudioProcessorParameter& parameter, double plain)
{
    return normalizedValueFor(parameter, juce::String(plain, 9));
}

// Sorted by plain value, one point per plain value.
void tidy(std::vector<ValuePoint>& points)
{
    std::sort(points.begin(), points.end(), [](const ValuePoint& a, const ValuePoint& b) { return a.plain < b.plain; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const ValuePoint& a, const ValuePoint& b) { return a.plain == b.plain; }),
                 points.end());
}

// A parameter with named values: each label's point. Labels that are all
// numbers, rising, are its plain values; others are numbered 0, 1, ... and
// named as scale points.
bool describeChoices(juce::AudioProcessorParameter& parameter, const juce::StringArray& labels, ControlDescription& control)
{
    std::vector<double> numbers;
    for (const juce::String& label : labels)
        if (const std::optional<double> number = leadingNumber(label); number && label.trim() == label)
            numbers.push_back(*number);
    const bool numeric = numbers.size() == static_cast<std::size_t>(labels.size()) &&
                         std::is_sorted(numbers.begin(), numbers.end()) &&
                         std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end();
    control.map.snap = true;
    control.integer = true;
    for (int k = 0; k < labels.size(); ++k) {
        const float normalised = parameter.getValueForText(labels[k]);
        if (!std::isfinite(normalised))
            return false;
        const double plain = numeric ? numbers[static_cast<std::size_t>(k)] : k;
        control.integer = control.integer && plain == std::floor(plain);
        control.map.points.push_back({static_cast<float>(plain), std::clamp(normalised, 0.0f, 1.0f)});
        if (!numeric)
            control.scalePoints.emplace_back(static_cast<float>(k), labels[k].toStdString());
    }
    control.enumeration = !numeric;
    control.toggled = !numeric && labels.size() == 2 && labels[0].equalsIgnoreCase("off") && labels[1].equalsIgnoreCase("on");
    if (control.toggled) {
        control.enumeration = false;
        control.scalePoints.clear();
    }
    return wrap::isUsableMap(control.map);
}

// A parameter that shows numbers: its text read at even steps of its
// normalised range, and each of those numbers taken back by the plug-in.
bool describeNumbers(juce::AudioProcessorParameter& parameter, ControlDescription& control)
{
    std::vector<ValuePoint>& points = control.map.points;
    for (int k = 0; k < mapPoints; ++k) {
        const float at = static_cast<float>(k) / static_cast<float>(mapPoints - 1);
        // A text that is no number ("-inf dB" at a gain's bottom) leaves its
        // point out; the map starts at the first that is one.
        const std::optional<double> plain = leadingNumber(parameter.getText(at, 1024));
        if (!plain)
            continue;
        const std::optional<float> normalised = normalisedOf(parameter, *plain);
        if (!normalised)
            continue;  // a text it shows but does not take back (rounded past its end)
        points.push_back({static_cast<float>(*plain), *normalised});
    }
    tidy(points);
    const int steps = parameter.getNumSteps();
    control.integer = steps != juce::AudioProcessor::getDefaultNumParameterSteps() && steps > 1 &&
                      std::all_of(points.begin(), points.end(), [](const ValuePoint& p) { return p.plain == std::floor(p.plain); });
    // Snapped to its points only when they are all its steps (the points
    // are closer than its steps); a finer one is read between them and
    // rounded by the plug-in.
    control.map.snap = control.integer && steps < mapPoints - 1;
    wrap::simplifyMap(control.map);
    return wrap::isUsableMap(control.map);
}

#if JUCE_PLUGINHOST_LV2

// An LV2 port, as JUCE's hosting maps it: straight between its minimum and
// maximum (exact), its scale points where it is an enumeration.
bool describeLv2Port(juce::AudioProcessorParameter& parameter, const lv2::Port& port, ControlDescription& control)
{
    if (!(port.maximum > port.minimum))
        return false;
    const float range = port.maximum - port.minimum;
    control.unit = port.unit;
    control.integer = port.integer;
    control.toggled = port.toggled;
    const juce::StringArray labels = parameter.getAllValueStrings();
    if (!labels.isEmpty() && !port.scalePoints.empty()) {
        control.enumeration = true;
        control.map.snap = true;
        for (const auto& [value, label] : port.scalePoints) {
            control.scalePoints.emplace_back(value, label);
            control.map.points.push_back({value, std::clamp((value - port.minimum) / range, 0.0f, 1.0f)});
        }
        tidy(control.map.points);
        return wrap::isUsableMap(control.map);
    }
    control.map.points = {{port.minimum, 0.0f}, {port.maximum, 1.0f}};
    control.map.snap = port.integer || port.toggled;
    control.scalePoints = port.scalePoints;
    return true;
}

#endif

// An LV2 slot's plug-in as its data says: its URI, its bundle, its ports.
struct Lv2Ports {
    std::string uri;
    std::string bundle;
#if JUCE_PLUGINHOST_LV2
    std::map<std::string, lv2::Port> bySymbol;
#endif
};

Lv2Ports lv2PortsOf(const ChainSlot& slot, juce::AudioPluginInstance& instance)
{
    Lv2Ports ports;
#if JUCE_PLUGINHOST_LV2
    if (!isLv2Instance(instance))
        return ports;
    std::vector<std::string> named;
    if (!lv2::isPluginUri(slot.path))
        named.push_back(lv2::bundleFolder(slot.path));
    lv2::World world = lv2::worldOfFolders(lv2::searchFolders(), named);
    const std::string uri = instance.getPluginDescription().fileOrIdentifier.toStdString();
    if (const std::optional<lv2::PluginFacts> facts = lv2::factsOf(world, uri)) {
        ports.uri = facts->uri;
        ports.bundle = facts->bundle;
        for (const lv2::Port& port : facts->controls)
            ports.bySymbol[port.symbol] = port;
    }
#else
    (void) slot;
    (void) instance;
#endif
    return ports;
}

// A VST3 plug-in that takes MIDI controllers shows each as a parameter of
// its own (its MIDI mapping: "MIDI Ch. 1 CC 7" from DPF, "MIDI CC 0|7" from
// JUCE), thousands of them; a wrapper's MIDI input carries the
// controllers themselves, so these get no port.
bool carriesMidiController(const juce::String& name)
{
    return (name.startsWith("MIDI Ch. ") && name.contains(" CC ")) ||
           (name.startsWith("MIDI CC ") && name.containsChar('|'));
}

ControlDescription describeControl(std::size_t slot, juce::AudioProcessorParameter& parameter, const Lv2Ports& ports)
{
    ControlDescription control;
    control.slot = static_cast<std::uint32_t>(slot);
    control.index = static_cast<std::uint32_t>(parameter.getParameterIndex());
    control.name = parameter.getName(1024).toStdString();
    control.unit = parameter.getLabel().trim().toStdString();
    bool mapped = false;
#if JUCE_PLUGINHOST_LV2
    if (const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter)) {
        const juce::String id = hosted->getParameterID();
        const auto port = ports.bySymbol.find(id.fromFirstOccurrenceOf("sym:", false, false).toStdString());
        if (id.startsWith("sym:") && port != ports.bySymbol.end())
            mapped = describeLv2Port(parameter, port->second, control);
    }
#else
    (void) ports;
#endif
    if (!mapped) {
        const juce::StringArray labels = parameter.getAllValueStrings();
        mapped = labels.isEmpty() ? describeNumbers(parameter, control) : describeChoices(parameter, labels, control);
    }
    if (!mapped) {
        // Neither numbers nor names it takes back: the normalised value
        // itself, which has no unit.
        control.map = {};
        control.unit.clear();
        control.integer = control.toggled = control.enumeration = false;
        control.scalePoints.clear();
    }
    control.normalised = std::clamp(parameter.getValue(), 0.0f, 1.0f);
    control.value = wrap::plainFor(control.map, control.normalised);
    return control;
}

wrap::SlotDescription describeSlot(juce::AudioPluginInstance& instance, std::int32_t latency)
{
    const juce::PluginDescription plugin = instance.getPluginDescription();
    wrap::SlotDescription slot;
    slot.format = isLv2Instance(instance) ? "LV2" : "VST3";
    slot.name = plugin.name.toStdString();
    slot.vendor = plugin.manufacturerName.toStdString();
    slot.category = plugin.category.toStdString();
    slot.inputs = instance.getMainBusNumInputChannels();
    slot.outputs = instance.getMainBusNumOutputChannels();
    slot.latency = latency;
    slot.midiInput = instance.acceptsMidi();
    slot.instrument = slot.midiInput && instance.getTotalNumInputChannels() == 0;
    return slot;
}

// An LV2 bundle named by its path, without "uri", loads its first plug-in:
// where it holds several, which one was meant is not known.
bool oneLv2PluginEach(const std::vector<ChainSlot>& slots, const std::vector<std::size_t>& used)
{
#if JUCE_PLUGINHOST_LV2
    for (const std::size_t i : used) {
        const ChainSlot& slot = slots[i];
        if (slot.kind != "lv2" || !slot.uri.empty() || lv2::isPluginUri(slot.path))
            continue;
        const std::string bundle = lv2::bundleFolder(slot.path);
        lv2::World world = lv2::worldOfBundle(bundle);
        const std::vector<std::string> uris = lv2::pluginsOfBundle(world, bundle);
        if (uris.size() > 1) {
            std::string names;
            for (const std::string& uri : uris)
                names += (names.empty() ? "" : ", ") + uri;
            return fail(slot.path + " holds " + std::to_string(uris.size()) + " plug-ins: name one by its URI (" +
                        names + ")");
        }
    }
#else
    (void) slots;
    (void) used;
#endif
    return true;
}

bool describeChain(const std::string& jobPath, wrap::ChainDescription& chain)
{
    const std::string text = readJobText(jobPath);
    if (text.empty())
        return fail("cannot read the job " + jobPath);
    const JobSettings settings = loadJobSettings(text);
    const ChainParse parse = parseChain(settings.chainText);
    if (!parse.validJson)
        return fail("the job's fx_chain is not valid JSON: " + std::string(parse.error));
    // Slots keep their place in the job (one that is bypassed, or of a kind
    // the engine skips, loads nothing but counts).
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < parse.slots.size(); ++i) {
        const ChainSlot& slot = parse.slots[i];
        if (!slot.bypass && isLoadableKind(slot.kind) && !slot.path.empty())
            used.push_back(i);
    }
    if (used.empty())
        return fail("the job's chain names no plug-in to load");
    if (!oneLv2PluginEach(parse.slots, used))
        return false;
    becomeMessageThread();
    TarvoEngine engine = createEngine();
    setChain(engine, settings.chainText);
    prepare(engine, static_cast<std::uint32_t>(probeSampleRate), probeBlockSize);
    const std::vector<std::int32_t> latencies = slotLatencies(engine);
    bool loaded = true;
    for (const std::size_t i : used) {
        juce::AudioPluginInstance* instance = slotInstance(engine, i);
        if (instance == nullptr) {
            loaded = fail("slot " + std::to_string(i) + " (" + parse.slots[i].path + ") did not load");
            break;
        }
        const Lv2Ports ports = lv2PortsOf(parse.slots[i], *instance);
        wrap::SlotDescription slot = describeSlot(*instance, i < latencies.size() ? latencies[i] : 0);
        slot.slot = static_cast<std::uint32_t>(i);
        slot.uri = ports.uri;
        slot.bundle = ports.bundle;
        chain.slots.push_back(std::move(slot));
        for (juce::AudioProcessorParameter* parameter : instance->getParameters())
            if (parameter->isAutomatable() && !carriesMidiController(parameter->getName(1024)))
                chain.controls.push_back(describeControl(i, *parameter, ports));
    }
    chain.latency = totalLatency(engine);
    destroyEngine(engine);
    return loaded;
}

}  // namespace

int runChainProbe(const std::string& jobPath)
{
    wrap::ChainDescription chain;
    if (!describeChain(jobPath, chain))
        return 2;
    const std::string answer = wrapProbeAnswer(wrap::chainToJson(chain));
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tarvo::scan
