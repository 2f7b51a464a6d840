/*
 * Formats a finished scan as plain text: a block for each plug-in of the good bundles, a reason
 * for each failed one, then the paths not found and a summary line. Everything is appended to one
 * string in the order of the results, and nothing is printed here.
 */
#include "scan_table.h"

#include <algorithm>
#include <cstdio>

namespace tarvo::scan {

namespace {

// Pads to `width` columns, counting UTF-8 characters, not bytes.
std::string padded(const std::string& text, std::size_t width)
{
    // UTF-8 continuation bytes have the top bits 10 and are skipped, so a two-byte "é" counts as
    // one column. Text that fills or exceeds the width still gets one space, which keeps it apart
    // from the next column.
    std::size_t characters = 0;
    for (const unsigned char c : text)
        characters += (c & 0xC0) != 0x80;
    return text + std::string(characters < width ? width - characters : 1, ' ');
}

void describePlugin(std::string& out, const PluginInfo& plugin, bool cached)
{
    out += plugin.name + "  (" + (plugin.vendor.empty() ? "unknown vendor" : plugin.vendor);
    if (!plugin.version.empty())
        out += ", version " + plugin.version;
    if (!plugin.category.empty())
        out += ", " + plugin.category;
    out += ", uid " + plugin.uid + ")\n";
    out += "  " + plugin.path + (cached ? "  [cached]" : "") + "\n";
    std::string channels;
    // An instrument is described by its outputs alone, and its MIDI input is part of that wording,
    // so the MIDI suffix further down is left to other plug-ins.
    if (plugin.instrument)
        channels = "instrument: MIDI in, " + std::string(plugin.outputs == 2 ? "stereo out" : std::to_string(plugin.outputs) + " out (not stereo)");
    else if (plugin.inputs == 2 && plugin.outputs == 2)
        channels = "stereo in and out";
    else
        channels = std::to_string(plugin.inputs) + " in, " + std::to_string(plugin.outputs) + " out (not stereo)";
    if (plugin.midiInput && !plugin.instrument)
        channels += ", MIDI in";
    // snprintf cuts off what does not fit. Only the short channel text and numbers go through this
    // buffer; names and paths, which can be any length, are appended to the string directly.
    char line[200];
    std::snprintf(line, sizeof line, "  %s, latency %d samples at 48 kHz, %zu parameter%s\n", channels.c_str(),
                  plugin.latency, plugin.parameters.size(), plugin.parameters.size() == 1 ? "" : "s");
    out += line;
    if (plugin.parameters.empty())
        return;
    // Starts at 4, the length of the heading "name", and stops growing at 32 so that one very long
    // name does not widen every row. Such a name is printed in full and pushes its own row to the
    // right.
    std::size_t nameWidth = 4;
    for (const ParameterInfo& parameter : plugin.parameters)
        nameWidth = std::max(nameWidth, std::min<std::size_t>(parameter.name.size(), 32));
    out += "    " + padded("#", 5) + padded("name", nameWidth + 2) + padded("default", 14) + padded("min .. max", 28)
           + padded("steps", 7) + "unit\n";
    for (const ParameterInfo& parameter : plugin.parameters) {
        out += "    " + padded(std::to_string(parameter.index), 5) + padded(parameter.name, nameWidth + 2)
               + padded(parameter.defaultText, 14) + padded(parameter.minText + " .. " + parameter.maxText, 28)
               + padded(parameter.steps == 0 ? "-" : std::to_string(parameter.steps), 7) + parameter.label
               + (parameter.automatable ? "" : "  (not automatable)") + "\n";
    }
}

}  // namespace

std::string scanTable(const ScanResult& result)
{
    std::string out;
    std::size_t plugins = 0, failed = 0;
    for (const BundleScan& bundle : result.bundles) {
        // A failed bundle adds its reason and no plug-ins, even if its list holds some.
        if (!bundle.ok) {
            ++failed;
            out += "FAILED  " + bundle.path + "\n  " + bundle.reason
                   + (bundle.fromCache ? "  [cached: not loaded again until --rescan]" : "") + "\n\n";
            continue;
        }
        for (const PluginInfo& plugin : bundle.plugins) {
            ++plugins;
            describePlugin(out, plugin, bundle.fromCache);
            out += "\n";
        }
    }
    for (const std::string& path : result.missing)
        out += "NOT FOUND  " + path + "\n\n";
    char summary[160];
    // Failed bundles are part of the bundle total: two good bundles with one and three plug-ins
    // plus a failed one give "4 plug-ins in 3 bundles, 1 failed". Paths not found are in neither
    // number.
    std::snprintf(summary, sizeof summary, "%zu plug-in%s in %zu bundle%s, %zu failed\n", plugins, plugins == 1 ? "" : "s",
                  result.bundles.size(), result.bundles.size() == 1 ? "" : "s", failed);
    return out + summary;
}

}  // namespace tarvo::scan
