// The batch's report (--report FILE.json), and resuming from it: a batch run
// again with the same report skips the files an earlier run rendered when
// the job, the input and the output are still as that run left them (same
// size and modification time).
#pragma once

#include "batch_files.h"
#include "render_options.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvo::render {

struct BatchTotals {
    std::size_t rendered = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    double audioSeconds = 0.0;
    double wallSeconds = 0.0;
    bool interrupted = false;
};

// What a batch's outputs depend on besides the job and the inputs: the
// job's stamp, taken once before anything renders, and the options that
// change the audio (rate, block, latency compensation, tail, the bridge).
struct BatchBasis {
    FileStamp job;
    std::string settingsJson;  // one line of JSON, compared as text
};

BatchBasis batchBasis(const RenderOptions& options, const std::string& bridgePath);

// Marks the files that an earlier report (options.reportPath, when it
// exists) shows rendered with the same job, the same settings and a
// complete chain, and unchanged since, as skipped with their stamps;
// returns how many. A report that cannot be read is said once and skips
// nothing.
std::size_t skipRenderedBefore(const RenderOptions& options, const BatchBasis& basis, std::vector<BatchFile>& files);

bool writeReport(const std::string& path, const RenderOptions& options, const BatchBasis& basis,
                 const std::vector<BatchFile>& files, const BatchTotals& totals);

// --plan: the files as JSON on standard output (input, output, and problem
// or skipped with its stamps) with the basis, for a driver that renders them
// elsewhere and writes the same report.
std::string planJson(const RenderOptions& options, const BatchBasis& basis, const std::vector<BatchFile>& files);

}  // namespace tarvo::render
