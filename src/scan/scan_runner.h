// A scan: every bundle loaded in a child process of its own (this program
// again, in its probe mode) with a timeout, several at once, and a cache
// so that unchanged bundles are not loaded again and failed ones are not
// loaded at all until asked.
#pragma once

#include "scan/plugin_info.h"
#include "wrap/wrap_description.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::scan {

struct ScanRequest {
    std::vector<std::string> paths;  // bundles and folders; empty: the standard folders
    std::string probeProgram;        // a program that answers "--probe BUNDLE" (tarvo_scan)
    std::string windowsProbeProgram; // Linux: tarvo_scan.exe, run under Wine for bundles with
                                     // only a Windows binary; empty: those go to probeProgram
    std::string cachePath;           // empty: no cache
    int jobs = 1;
    double timeoutSeconds = 30.0;    // per bundle
    bool rescan = false;             // load every bundle again, failed ones included
    std::function<bool()> stopRequested;  // polled: true ends the scan early
    // After each bundle, from the worker that scanned it (one at a time).
    std::function<void(std::size_t done, std::size_t total, const std::string& bundle)> onProgress;
};

struct ScanResult {
    std::vector<BundleScan> bundles;   // in the order found
    std::vector<std::string> missing;  // given paths that do not exist
    bool stopped = false;              // stopRequested ended it: bundles holds what was done
    bool cacheWritten = true;          // false: the cache could not be saved
};

ScanResult runScan(const ScanRequest& request);

// A job's chain described by a child (`program --describe-job JOB`, see
// chain_probe.h), loaded as the bridge loads it; nothing, with `reason`,
// when a slot did not load (the engine's line), the child crashed, hung
// past `timeoutSeconds` or could not start. A Windows program runs under
// Wine (the job's paths must then be Z: paths).
std::optional<wrap::ChainDescription> describeChainInChild(const std::string& program, const std::string& jobPath,
                                                          double timeoutSeconds, std::string& reason);

// The probe prints its JSON between two marker lines on standard output, so
// that whatever the plug-ins print themselves is told apart.
std::string wrapProbeAnswer(const std::string& json);

// The JSON between the markers in a probe's output; nothing without both.
std::optional<std::string> probeAnswer(const std::string& output);

}  // namespace tarvo::scan
