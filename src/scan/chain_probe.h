// A job's chain loaded in this process exactly as the bridge loads it
// (presets, parameters and all), to describe it for tarvo_wrap: each slot's
// plug-in, and each parameter a host may set with its range, its units, its
// value now, and points of its map from plain to normalised values read
// from the plug-in itself. Like a bundle's probe it runs in a child
// (tarvo_scan --describe-job JOB), so a plug-in that crashes or hangs
// takes only that child.
#pragma once

#include "wrap/wrap_description.h"

#include <string>

namespace tarvo::scan {

// The child: loads the job, prints the description between the probe's
// markers (see wrapProbeAnswer) and returns 0; or one "tarvo_scan: " line
// (the engine's own line for a slot that did not load is on standard
// error before it) and 2.
int runChainProbe(const std::string& jobPath);

}  // namespace tarvo::scan
