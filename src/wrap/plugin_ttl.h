// The Turtle a host reads of a wrapper bundle: manifest.ttl names the
// plug-in and its library, plugin.ttl describes it (name, class, ports with
// their ranges, units and labels; the features it can use; its state).
#pragma once

#include "wrap/wrap_description.h"

#include <string>

namespace tarvo::wrap {

// The library every bundle's manifest names (a link to the installed one,
// or a copy).
constexpr const char* wrapperBinaryName = "tarvo_wrap.so";

std::string manifestTtl(const WrapDescription& wrap);
std::string pluginTtl(const WrapDescription& wrap);

// The LV2 class (a full URI) for a plug-in's category ("Fx|Dynamics",
// "Compressor", "Instrument|Synth"); lv2:Plugin when nothing in it says.
std::string lv2ClassFor(const std::string& category, bool instrument);

// A text as a Turtle string, quotes included.
std::string turtleString(const std::string& text);

}  // namespace tarvo::wrap
