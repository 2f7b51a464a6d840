/*
 * Renders the files of a batch on several threads, each file through renderFile, and returns one
 * exit code for the whole. collectFiles fixes the list, skipRenderedBefore marks what an earlier
 * run already did, and the workers then claim entries by an atomic index and write their results
 * into them. The list is not resized after that, and the summary and report read it once the
 * threads are joined. Interruption is polled between files and between attempts, so a stopped run
 * still reaches the summary and the report.
 */
#include "batch_render.h"

#include "batch_files.h"
#include "batch_report.h"
#include "render_file.h"

#include "platform/engine_side.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo::render {

namespace {

namespace fs = std::filesystem;

// A bridge that crashed, hung or ended badly costs the file one more try in
// a fresh bridge; anything else (the file itself, the chain) does not.
bool worthRetrying(const FileRender& rendered)
{
    return rendered.exitCode == renderBridgeError;
}

// The counts and timing behind the status line, shared by the workers. live, total and started are
// set before the first thread exists and then just read; done and failed are atomic because they
// are raised without the mutex.
struct Progress {
    std::mutex mutex;
    bool live = false;
    std::size_t total = 0;
    std::atomic<std::size_t> done { 0 };
    std::atomic<std::size_t> failed { 0 };
    double audioSeconds = 0.0;   // rendered so far, under mutex
    std::int64_t started = 0;

    // Takes the mutex itself, so a caller must not hold it: std::mutex cannot be locked twice by
    // one thread.
    void show()
    {
        if (!live)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        const double elapsed = static_cast<double>(steadyNanos() - started) / 1e9;
        const std::size_t finished = done + failed;
        // Wall time per finished file already reflects the parallel jobs, so it is not divided by
        // them. With 4 of 10 files finished after 10 s, that is 2.5 s per file and 15 s left.
        const double perFile = finished > 0 ? elapsed / static_cast<double>(finished) : 0.0;
        const double left = perFile * static_cast<double>(total - finished);
        std::fprintf(stderr, "\r\033[K%zu/%zu files done, %zu failed, %.1f s of audio per second, ETA %.0f s", finished,
                     total, failed.load(), elapsed > 0.0 ? audioSeconds / elapsed : 0.0, left);
        std::fflush(stderr);
    }
};

}  // namespace

int renderBatch(const RenderOptions& options, const std::string& bridgePath)
{
    Collected collected = collectFiles(options);
    if (!collected.refusal.empty()) {
        std::fprintf(stderr, "tarvo_render: %s\n", collected.refusal.c_str());
        return renderUsageError;
    }
    std::vector<BatchFile>& files = collected.files;
    if (files.empty()) {
        std::fprintf(stderr, "tarvo_render: no audio files in %s\n", options.inputs.front().c_str());
        return renderUsageError;
    }
    // Taken once, before anything renders: a job edited while the batch
    // runs makes the next run render everything again.
    const BatchBasis basis = batchBasis(options, bridgePath);
    const std::size_t skipped = skipRenderedBefore(options, basis, files);
    // Comes after the skipping, so that the plan shows it, and before any folder is made.
    if (options.plan) {
        std::fputs(planJson(options, basis, files).c_str(), stdout);
        return renderOk;
    }
    std::error_code error;
    fs::create_directories(options.outDir, error);

    // hardware_concurrency may return 0 when the count is unknown; the 1 keeps at least one
    // worker.
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    Progress progress;
    progress.live = !options.quiet && standardErrorIsTerminal();
    progress.total = files.size() - skipped;
    progress.started = steadyNanos();

    std::atomic<std::size_t> next { 0 };
    auto worker = [&] {
        for (;;) {
            if (interruptRequested())
                return;
            // fetch_add gives each index to one worker, so a file's entry needs no lock. Workers
            // that find the list used up push next past the end, hence the test.
            const std::size_t index = next.fetch_add(1);
            if (index >= files.size())
                return;
            BatchFile& file = files[index];
            if (file.skipped)
                continue;
            file.attempted = true;
            if (!file.problem.empty()) {
                file.reason = "cannot read " + file.input + ": " + file.problem;
                ++progress.failed;
                progress.show();
                continue;
            }
            std::error_code ignored;  // a folder that cannot be made fails the render, with its reason
            fs::create_directories(fs::path(file.output).parent_path(), ignored);
            const std::int64_t start = steadyNanos();
            // Stamped before it is read: an input still being written while
            // it renders is not marked rendered.
            const FileStamp inputBefore = stampOf(file.input);
            FileRender rendered;
            const int mostAttempts = 1 + static_cast<int>(options.retries);
            // --verbose: each bridge's lines, named by the file it works on.
            ProgressDisplay lines;
            lines.verbose = true;
            lines.label = file.input;
            // With retries at 1 there are two attempts. If the bridge fails in both, the loop ends
            // with attempts at 3 and the min below brings it back to 2; a break leaves the number
            // of the attempt just made.
            for (file.attempts = 1; file.attempts <= mostAttempts; ++file.attempts) {
                rendered = renderFile(options, bridgePath, file.input, file.output, options.verbose ? &lines : nullptr);
                if (rendered.exitCode == renderOk || !worthRetrying(rendered) || interruptRequested())
                    break;
            }
            file.attempts = std::min(file.attempts, mostAttempts);
            file.seconds = static_cast<double>(steadyNanos() - start) / 1e9;
            // Checked after the attempts, so a changed input is a failure without another try.
            if (rendered.exitCode == renderOk && stampOf(file.input) != inputBefore) {
                rendered.exitCode = renderFileError;
                rendered.error = file.input + " changed while it was rendered: render it again";
            }
            if (rendered.exitCode == renderOk) {
                file.rendered = true;
                file.complete = rendered.report.chainProblems.empty();
                file.audioSeconds = rendered.audioSeconds;
                file.inputStamp = inputBefore;
                file.outputStamp = stampOf(file.output);
                {
                    // The same mutex as in show, so these lines and the status line do not cut
                    // into each other. The scope has to end before show is called below.
                    const std::lock_guard<std::mutex> lock(progress.mutex);
                    progress.audioSeconds += rendered.audioSeconds;
                    // Said even with --quiet, as for a single file.
                    for (const std::string& line : rendered.report.latencyShifts)
                        std::fprintf(stderr, "%starvo_render: %s: %s\n", progress.live ? "\r\033[K" : "",
                                     file.input.c_str(), line.c_str());
                }
                ++progress.done;
            } else if (rendered.exitCode == renderInterrupted) {
                // Back to not attempted: the file counts neither as done nor as failed, gets no
                // failure line, and the report calls it "not rendered".
                file.attempted = false;
            } else {
                file.reason = rendered.error;
                ++progress.failed;
            }
            progress.show();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::min<std::size_t>(jobs, files.size()); ++i)
        workers.emplace_back(worker);
    for (std::thread& thread : workers)
        thread.join();

    BatchTotals totals;
    totals.wallSeconds = static_cast<double>(steadyNanos() - progress.started) / 1e9;
    if (progress.live)
        std::fputs("\r\033[K", stderr);
    // Read once so that the report, the message and the exit code agree, even if the interrupt
    // comes while the report is being written.
    totals.interrupted = interruptRequested();
    totals.rendered = progress.done;
    totals.failed = progress.failed;
    totals.skipped = skipped;
    totals.audioSeconds = progress.audioSeconds;
    const std::string skippedText = skipped > 0 ? ", " + std::to_string(skipped) + " skipped" : "";
    std::fprintf(stderr, "tarvo_render: %zu of %zu files rendered, %zu failed%s, %.2f s of audio in %.2f s (%.1fx realtime) -> %s\n",
                 totals.rendered, files.size(), totals.failed, skippedText.c_str(), totals.audioSeconds, totals.wallSeconds,
                 totals.wallSeconds > 0.0 ? totals.audioSeconds / totals.wallSeconds : 0.0, options.outDir.c_str());
    for (const BatchFile& file : files)
        if (file.attempted && !file.rendered)
            std::fprintf(stderr, "tarvo_render: failed %s: %s\n", file.input.c_str(), file.reason.c_str());
    // A report that cannot be written is said, but leaves the exit code as it is.
    if (!options.reportPath.empty() && !writeReport(options.reportPath, options, basis, files, totals))
        std::fprintf(stderr, "tarvo_render: cannot write %s\n", options.reportPath.c_str());
    const bool interrupted = totals.interrupted;
    if (interrupted) {
        std::fputs("tarvo_render: interrupted\n", stderr);
        return renderInterrupted;
    }
    // Skipped files count as success: of 10 files with 3 skipped, 7 rendered gives renderOk and 6
    // gives renderBatchFailures.
    return totals.rendered + skipped == files.size() ? renderOk : renderBatchFailures;
}

}  // namespace tarvo::render
