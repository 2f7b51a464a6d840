/*
 * Writes the two Turtle texts that describe a wrapped plug-in to LV2 hosts: a short manifest and
 * the full description with its ports. pluginTtl appends statements about one subject to a single
 * string, taking port indices from portLayout instead of counting them as it writes. Its helpers
 * add one port each, and every statement ends in a semicolon and a line end until the last is
 * turned into a full stop. Text that comes from the wrapped plug-ins, such as names, labels and
 * units, goes through turtleString so that it cannot break the syntax.
 */
#include "wrap/plugin_ttl.h"

#include "wrap/port_layout.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace tarvo::wrap {

namespace {

// Spelled out in full because lv2ClassFor returns whole URIs and pluginTtl compares the wrap's
// class with one; the lv2: short form would not match.
constexpr const char* lv2Core = "http://lv2plug.in/ns/lv2core#";

// A prefix used anywhere in pluginTtl or its helpers must be declared here, or a parser rejects
// the document. manifestTtl declares its own two.
const char* const prefixes =
    "@prefix atom:   <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix bufsz:  <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix midi:   <http://lv2plug.in/ns/ext/midi#> .\n"
    "@prefix opts:   <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix rdf:    <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state:  <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix units:  <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:   <http://lv2plug.in/ns/ext/urid#> .\n\n";

// A float that reads back as the same float.
std::string numberText(float value)
{
    char text[48];
    // Nine significant digits are enough to tell any two 32-bit floats apart: 0.1f becomes
    // 0.100000001, which reads back as the same float, while the default six digits could land on
    // a neighbour. A whole value such as 1 prints without a point, as a Turtle integer.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    // An exponent ("1e+20") makes a Turtle double, which hosts read as well.
    return text;
}

std::string lowered(const std::string& text)
{
    std::string result = text;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

// LV2's own unit for a plug-in's label, where it has one.
std::string unitOf(const std::string& label)
{
    // Labels are matched whole and by case, so "dB" finds LV2's unit while "db" falls through to a
    // unit of its own below.
    static const std::pair<const char*, const char*> known[] = {
        {"dB", "units:db"},   {"Hz", "units:hz"},   {"kHz", "units:khz"},     {"ms", "units:ms"},
        {"s", "units:s"},     {"%", "units:pc"},    {"bpm", "units:bpm"},     {"BPM", "units:bpm"},
        {"cent", "units:cent"}, {"cents", "units:cent"}, {"ct", "units:cent"}, {"st", "units:semitone12TET"},
        {"semitones", "units:semitone12TET"}, {"samples", "units:frame"}, {"deg", "units:degree"},
        {"°", "units:degree"}, {"min", "units:min"}, {"m", "units:m"}, {"cm", "units:cm"}, {"mm", "units:mm"},
        {"MHz", "units:mhz"}, {"oct", "units:oct"},
    };
    for (const auto& [text, unit] : known)
        if (label == text)
            return unit;
    // A unit of its own: the label as its symbol and in the value's text.
    std::string escaped;
    // units:render is a printf-style format, so a percent sign in the label must be doubled there:
    // "% wet" gives "%f %% wet". The label and symbol are plain text and keep the single sign.
    for (const char c : label) {
        if (c == '%')
            escaped += "%%";
        else
            escaped += c;
    }
    return "[ a units:Unit ; rdfs:label " + turtleString(label) + " ; units:symbol " + turtleString(label) +
           " ; units:render " + turtleString("%f " + escaped) + " ]";
}

// Symbol and name are written between the quotes unescaped, so callers must pass plain literals
// without quotes or backslashes.
void audioPort(std::string& out, std::uint32_t index, bool input, const char* symbol, const char* name)
{
    out += "    lv2:port [\n        a lv2:AudioPort, ";
    out += input ? "lv2:InputPort" : "lv2:OutputPort";
    out += " ;\n        lv2:index " + std::to_string(index) + " ;\n        lv2:symbol \"" + symbol +
           "\" ;\n        lv2:name \"" + name + "\" ;\n    ] ;\n";
}

// A parameter's input (the host sets it) or its output (the value the
// plug-in holds now).
void controlPort(std::string& out, const ControlDescription& control, std::uint32_t index, bool input)
{
    out += std::string("    lv2:port [\n        a ") + (input ? "lv2:InputPort" : "lv2:OutputPort") + ", lv2:ControlPort ;\n";
    out += "        lv2:index " + std::to_string(index) + " ;\n";
    // LV2 wants each symbol to be unique within a plug-in, so the two ports of one parameter
    // cannot share theirs.
    out += "        lv2:symbol " + turtleString(input ? control.symbol : control.shownSymbol) + " ;\n";
    out += "        lv2:name " + turtleString(input ? control.portName : control.shownName) + " ;\n";
    // Only an input has a default, the value the host starts from; an output's value comes from
    // the plug-in.
    if (input)
        out += "        lv2:default " + numberText(control.value) + " ;\n";
    // Both ports take their range from the same map, so the shown value has the same bounds as the
    // one the host sets.
    out += "        lv2:minimum " + numberText(lowestPlain(control.map)) + " ;\n";
    out += "        lv2:maximum " + numberText(highestPlain(control.map)) + " ;\n";
    if (!control.unit.empty())
        out += "        units:unit " + unitOf(control.unit) + " ;\n";
    // Gathered first so that commas fall only between entries and no empty portProperty statement
    // is written: toggled and integer give "lv2:toggled, lv2:integer", and a plain control gives
    // nothing.
    std::vector<const char*> properties;
    if (control.toggled)
        properties.push_back("lv2:toggled");
    if (control.integer)
        properties.push_back("lv2:integer");
    if (control.enumeration)
        properties.push_back("lv2:enumeration");
    if (!properties.empty()) {
        out += "        lv2:portProperty ";
        for (std::size_t i = 0; i < properties.size(); ++i)
            out += std::string(i == 0 ? "" : ", ") + properties[i];
        out += " ;\n";
    }
    for (const auto& [value, label] : control.scalePoints)
        out += "        lv2:scalePoint [ rdfs:label " + turtleString(label) + " ; rdf:value " + numberText(value) +
               " ] ;\n";
    // This ending matters for the last port written: pluginTtl overwrites the final two
    // characters, the semicolon and the line end. A port that ended otherwise would leave the
    // document malformed.
    out += "    ] ;\n";
}

}  // namespace

// Gives a quoted Turtle literal, quotes included, so callers add none of their own. An empty text
// gives a pair of quotes.
std::string turtleString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// An instrument gets its class whatever the category says. Otherwise the first table word found
// anywhere in the category decides, and a category with no known word, or an empty one, gets the
// general class.
std::string lv2ClassFor(const std::string& category, bool instrument)
{
    const std::string base = lv2Core;
    if (instrument)
        return base + "InstrumentPlugin";
    // The table's words are in lower case, so the category must be too for the search to find
    // them.
    const std::string text = lowered(category);
    // The more particular words first ("Fx|Dynamics|Compressor" is a compressor).
    static const std::pair<const char*, const char*> classes[] = {
        {"compressor", "CompressorPlugin"}, {"limiter", "LimiterPlugin"},   {"gate", "GatePlugin"},
        {"expander", "ExpanderPlugin"},     {"dynamics", "DynamicsPlugin"}, {"parametric", "ParaEQPlugin"},
        {"multiband", "MultiEQPlugin"},     {"eq", "EQPlugin"},             {"equali", "EQPlugin"},
        {"reverb", "ReverbPlugin"},         {"delay", "DelayPlugin"},       {"distortion", "DistortionPlugin"},
        {"waveshaper", "WaveshaperPlugin"}, {"lowpass", "LowpassPlugin"},   {"highpass", "HighpassPlugin"},
        {"filter", "FilterPlugin"},         {"chorus", "ChorusPlugin"},     {"flanger", "FlangerPlugin"},
        {"phaser", "PhaserPlugin"},         {"modulat", "ModulatorPlugin"}, {"pitch", "PitchPlugin"},
        {"analy", "AnalyserPlugin"},        {"spatial", "SpatialPlugin"},   {"utility", "UtilityPlugin"},
        {"mixer", "MixerPlugin"},
    };
    // The table's order is the priority, whatever the order of words in the category: "Parametric
    // EQ" stops at "parametric" before "eq" is tried, and "Lowpass Filter" at "lowpass" before
    // "filter". A new word must go ahead of any more general one that the same categories may
    // contain.
    for (const auto& [word, name] : classes)
        if (text.find(word) != std::string::npos)
            return base + name;
    return base + "Plugin";
}

// A host reads this first and follows seeAlso for the rest, so the text from pluginTtl has to be
// stored as plugin.ttl in the same bundle. The URI goes between angle brackets as it is and must
// be the same in both texts for them to describe one plug-in.
std::string manifestTtl(const WrapDescription& wrap)
{
    return std::string("@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
                       "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n") +
           "<" + wrap.uri + ">\n    a lv2:Plugin ;\n    lv2:binary <" + wrapperBinaryName +
           "> ;\n    rdfs:seeAlso <plugin.ttl> .\n";
}

std::string pluginTtl(const WrapDescription& wrap)
{
    // The indices written below must be those the running plug-in uses in connect_port, so a port
    // is added or moved in the layout and not here alone.
    const PortLayout layout = portLayout(wrap.instrument, wrap.midiInput, wrap.controls.size());
    std::string out = prefixes;
    out += "<" + wrap.uri + ">\n";
    out += "    a lv2:Plugin";
    // The general class is already stated, so only a more particular one is added.
    if (wrap.lv2Class != std::string(lv2Core) + "Plugin")
        out += ", <" + wrap.lv2Class + ">";
    out += " ;\n";
    out += "    doap:name " + turtleString(wrap.name) + " ;\n";
    out += "    rdfs:comment " + turtleString("Runs " + wrap.wrapped + " in a tarvo_bridge process of its own") + " ;\n";
    // Nothing is required of a host but, for MIDI, the map of URIDs.
    if (wrap.instrument)
        out += "    lv2:requiredFeature urid:map ;\n";
    // An instrument has just listed the map as required, so only an effect names it here; the
    // comma it brings joins it to the features that follow.
    out += "    lv2:optionalFeature ";
    if (!wrap.instrument)
        out += "urid:map, ";
    out += "opts:options, bufsz:boundedBlockLength, bufsz:fixedBlockLength ;\n";
    // The lengths it reads when a host hands them over at instantiation.
    out += "    opts:supportedOption bufsz:nominalBlockLength, bufsz:minBlockLength, bufsz:maxBlockLength ;\n";
    // Tells hosts they can ask extension_data for the state functions, through which the job is
    // saved and restored.
    out += "    lv2:extensionData state:interface ;\n";
    // An instrument makes its sound from MIDI and has no audio inputs.
    if (!wrap.instrument) {
        audioPort(out, layout.inLeft, true, "in_l", "Left in");
        audioPort(out, layout.inRight, true, "in_r", "Right in");
    }
    // The layout gives noPort when the plug-in takes no MIDI, and no port may be written with that
    // as its index.
    if (layout.midiIn != noPort) {
        // An effect's MIDI is for the plug-ins of its chain that take it:
        // a host that runs only audio and control ports (lv2apply) leaves
        // it unconnected.
        out += "    lv2:port [\n        a lv2:InputPort, atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
               "        atom:supports midi:MidiEvent ;\n        lv2:designation lv2:control ;\n";
        if (!wrap.instrument)
            out += "        lv2:portProperty lv2:connectionOptional ;\n";
        out += "        lv2:index " + std::to_string(layout.midiIn) + " ;\n        lv2:symbol \"midi_in\" ;\n"
               "        lv2:name \"MIDI in\" ;\n    ] ;\n";
    }
    audioPort(out, layout.outLeft, false, "out_l", "Left out");
    audioPort(out, layout.outRight, false, "out_r", "Right out");
    out += "    lv2:port [\n        a lv2:OutputPort, lv2:ControlPort ;\n"
           "        lv2:index " + std::to_string(layout.latency) + " ;\n        lv2:symbol \"latency\" ;\n"
           "        lv2:name \"Latency\" ;\n        lv2:designation lv2:latency ;\n"
           "        lv2:portProperty lv2:reportsLatency, lv2:integer, pprops:notOnGUI ;\n"
           "        lv2:minimum 0 ;\n        lv2:maximum 1048576 ;\n        units:unit units:frame ;\n    ] ;\n";
    // The default of 1 keeps the plug-in processing under a host that does not know this
    // designation and just applies defaults.
    out += "    lv2:port [\n        a lv2:InputPort, lv2:ControlPort ;\n"
           "        lv2:index " + std::to_string(layout.enabled) + " ;\n        lv2:symbol \"enabled\" ;\n"
           "        lv2:name \"Enabled\" ;\n        lv2:designation lv2:enabled ;\n"
           "        lv2:portProperty lv2:toggled ;\n        lv2:default 1 ;\n        lv2:minimum 0 ;\n"
           "        lv2:maximum 1 ;\n    ] ;\n";
    // The default of 0 means real-time running unless the host says otherwise.
    out += "    lv2:port [\n        a lv2:InputPort, lv2:ControlPort ;\n"
           "        lv2:index " + std::to_string(layout.freeWheeling) + " ;\n        lv2:symbol \"freewheel\" ;\n"
           "        lv2:name \"Free-wheeling\" ;\n        lv2:designation lv2:freeWheeling ;\n"
           "        lv2:portProperty lv2:toggled, pprops:notOnGUI ;\n        lv2:default 0 ;\n"
           "        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n    ] ;\n";
    // Inputs and outputs each form one unbroken run of indices in the order of wrap.controls:
    // control k is set at firstControl + k and shown at firstShown + k. Both loops must keep that
    // order for the pairs to match.
    for (std::size_t k = 0; k < wrap.controls.size(); ++k)
        controlPort(out, wrap.controls[k], layout.firstControl + static_cast<std::uint32_t>(k), true);
    for (std::size_t k = 0; k < wrap.controls.size(); ++k)
        controlPort(out, wrap.controls[k], layout.firstShown + static_cast<std::uint32_t>(k), false);
    // The last statement ends the subject.
    out.replace(out.size() - 2, 2, ".\n");
    return out;
}

}  // namespace tarvo::wrap
