/*
 * Turns the state of a batch into JSON and reads an earlier report back to find the files that
 * need no new render. batchBasis comes first: its job stamp and settings text are what
 * skipRenderedBefore compares with the earlier report and what writeReport and planJson record.
 * skipRenderedBefore marks files in place, so it has to run before either of those for skips to
 * show. The property names written here are also the ones read back, so a name changed on one side
 * alone makes finished files render again.
 */
#include "batch_report.h"

#include "client/file_replace.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <map>
#include <utility>

namespace tarvo::render {

namespace {

juce::String textOf(const std::string& utf8)
{
    // juce::String's plain const char* constructor expects ASCII, so a path with accents has to go
    // through fromUTF8.
    return juce::String::fromUTF8(utf8.c_str());
}

juce::File fileAt(const std::string& path)
{
    // Resolves a relative path against the working directory; getChildFile returns an absolute
    // path as it is.
    return juce::File::getCurrentWorkingDirectory().getChildFile(textOf(path));
}

void putStamp(juce::DynamicObject& object, const char* name, const FileStamp& stamp)
{
    // Kept as 64-bit integers: nanoseconds since 1970 are around 1.7e18, beyond the 2^53 up to
    // which a double holds every integer.
    object.setProperty(juce::String(name) + "Bytes", static_cast<juce::int64>(stamp.bytes));
    object.setProperty(juce::String(name) + "Modified", static_cast<juce::int64>(stamp.modifiedNanos));
}

FileStamp stampIn(const juce::var& object, const char* name)
{
    FileStamp stamp;
    const juce::var bytes = object[juce::Identifier(juce::String(name) + "Bytes")];
    const juce::var modified = object[juce::Identifier(juce::String(name) + "Modified")];
    // The JSON parser gives an int or an int64 depending on the number's size, so both are
    // accepted. A missing property is neither. The -2 differs even from the -1 that stampOf gives
    // for a missing file.
    if (!(bytes.isInt() || bytes.isInt64()) || !(modified.isInt() || modified.isInt64()))
        return FileStamp{-2, 0};  // matches no file
    stamp.bytes = static_cast<juce::int64>(bytes);
    stamp.modifiedNanos = static_cast<juce::int64>(modified);
    return stamp;
}

const char* statusOf(const BatchFile& file)
{
    // A skipped file keeps rendered and attempted at false, so without this test first it would be
    // reported as "not rendered".
    if (file.skipped)
        return "skipped";
    if (file.rendered)
        return "rendered";
    return file.attempted ? "failed" : "not rendered";
}

juce::var fileReport(const BatchFile& file)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("input", textOf(file.input));
    object->setProperty("output", textOf(file.output));
    object->setProperty("status", statusOf(file));
    if (!file.reason.empty())
        object->setProperty("reason", textOf(file.reason));
    object->setProperty("attempts", file.attempts);
    object->setProperty("audioSeconds", file.audioSeconds);
    object->setProperty("seconds", file.seconds);
    // Other entries carry neither stamps nor "complete", so a later run cannot take them as done.
    if (file.rendered || file.skipped) {
        putStamp(*object, "input", file.inputStamp);
        putStamp(*object, "output", file.outputStamp);
        object->setProperty("complete", file.complete);
    }
    return juce::var(object);
}

juce::var settingsOf(const BatchBasis& basis)
{
    // Parsed again so that the report holds a nested object, not a quoted string.
    return juce::JSON::parse(textOf(basis.settingsJson));
}

std::string oneLine(const juce::var& value)
{
    // Settings are compared as this text, which follows the order the properties were set in.
    // Adding, renaming or reordering one in batchBasis therefore makes earlier reports stop
    // matching.
    return juce::JSON::toString(value, true).toStdString();
}

}  // namespace

BatchBasis batchBasis(const RenderOptions& options, const std::string& bridgePath)
{
    BatchBasis basis;
    // Stamped once here and recorded as such by writeReport: a job edited while the batch runs
    // will not match at the next run.
    basis.job = stampOf(options.jobPath);
    auto* settings = new juce::DynamicObject();
    settings->setProperty("sampleRate", static_cast<juce::int64>(options.sampleRate));
    settings->setProperty("blockSize", static_cast<juce::int64>(options.blockSize));
    settings->setProperty("latencyCompensation", options.compensateLatency);
    settings->setProperty("tailSeconds", options.tailSeconds);
    // The full path, so that a relative and an absolute spelling of the same bridge compare equal.
    // The job path, in contrast, is compared as it was given.
    settings->setProperty("bridge", fileAt(bridgePath).getFullPathName());
    basis.settingsJson = oneLine(juce::var(settings));
    return basis;
}

std::size_t skipRenderedBefore(const RenderOptions& options, const BatchBasis& basis, std::vector<BatchFile>& files)
{
    if (options.reportPath.empty() || !fileAt(options.reportPath).existsAsFile())
        return 0;
    const juce::var earlier = juce::JSON::parse(fileAt(options.reportPath));
    if (!earlier.isObject() || !earlier["files"].isArray()) {
        std::fprintf(stderr, "tarvo_render: cannot read the earlier report %s: every file is rendered\n",
                     options.reportPath.c_str());
        return 0;
    }
    // Another job, this job changed since, or other settings: nothing of
    // that run counts.
    if (earlier["job"].toString() != textOf(options.jobPath) || stampIn(earlier, "job") != basis.job
        || oneLine(earlier["settings"]) != basis.settingsJson)
        return 0;
    // Keyed by input and output together: a.wav rendered earlier to out/a.wav is not found when
    // this run wants out/a.flac.
    std::map<std::pair<juce::String, juce::String>, juce::var> done;
    for (const juce::var& entry : *earlier["files"].getArray()) {
        const juce::String status = entry["status"].toString();
        // A file rendered while a plug-in or preset was missing is rendered
        // again: the chain may be whole now. So is one that render_files
        // rendered through a job of its own (a variation of this job).
        const bool ownJob = entry["job"].isVoid() || entry["job"].toString() == textOf(options.jobPath);
        if ((status == "rendered" || status == "skipped") && ownJob && entry["complete"].isBool()
            && static_cast<bool>(entry["complete"]))
            done[{entry["input"].toString(), entry["output"].toString()}] = entry;
    }
    std::size_t skipped = 0;
    for (BatchFile& file : files) {
        const auto entry = done.find({textOf(file.input), textOf(file.output)});
        if (entry == done.end() || !file.problem.empty())
            continue;
        const FileStamp input = stampOf(file.input), output = stampOf(file.output);
        // Both files must exist and still have their recorded size and time. An output edited
        // since but still 1000 bytes long differs in its time and is rendered again. The tests for
        // negative sizes matter because a recorded -1 would otherwise equal a file missing now.
        if (input.bytes < 0 || output.bytes < 0 || input != stampIn(entry->second, "input")
            || output != stampIn(entry->second, "output"))
            continue;
        file.skipped = true;
        file.complete = true;
        // Carried over so that the next report holds them again and a third run can skip the file
        // too.
        file.inputStamp = input;
        file.outputStamp = output;
        file.audioSeconds = static_cast<double>(entry->second["audioSeconds"]);
        ++skipped;
    }
    return skipped;
}

bool writeReport(const std::string& path, const RenderOptions& options, const BatchBasis& basis,
                 const std::vector<BatchFile>& files, const BatchTotals& totals)
{
    auto* summary = new juce::DynamicObject();
    summary->setProperty("job", textOf(options.jobPath));
    putStamp(*summary, "job", basis.job);
    summary->setProperty("settings", settingsOf(basis));
    summary->setProperty("outDir", textOf(options.outDir));
    summary->setProperty("total", static_cast<int>(files.size()));
    summary->setProperty("rendered", static_cast<int>(totals.rendered));
    summary->setProperty("failed", static_cast<int>(totals.failed));
    summary->setProperty("skipped", static_cast<int>(totals.skipped));
    summary->setProperty("interrupted", totals.interrupted);
    summary->setProperty("audioSeconds", totals.audioSeconds);
    summary->setProperty("wallSeconds", totals.wallSeconds);
    juce::Array<juce::var> list;
    // Every file is listed, whatever became of it, so a report of an interrupted batch still lets
    // the finished ones be skipped.
    for (const BatchFile& file : files)
        list.add(fileReport(file));
    summary->setProperty("files", list);
    // Written whole and then renamed: a batch stopped while writing it keeps
    // the earlier report to resume from.
    return client::replaceFileWith(fileAt(path).getFullPathName().toStdString(),
                                   (juce::JSON::toString(juce::var(summary)) + "\n").toStdString());
}

// Returns the text and writes no file. It shows what would be done, so entries have a "problem" or
// a skip instead of a status and attempts.
std::string planJson(const RenderOptions& options, const BatchBasis& basis, const std::vector<BatchFile>& files)
{
    auto* plan = new juce::DynamicObject();
    plan->setProperty("job", textOf(options.jobPath));
    putStamp(*plan, "job", basis.job);
    plan->setProperty("settings", settingsOf(basis));
    juce::Array<juce::var> list;
    for (const BatchFile& file : files) {
        auto* object = new juce::DynamicObject();
        object->setProperty("input", textOf(file.input));
        object->setProperty("output", textOf(file.output));
        if (!file.problem.empty())
            object->setProperty("problem", textOf(file.problem));
        object->setProperty("skipped", file.skipped);
        if (file.skipped) {
            object->setProperty("audioSeconds", file.audioSeconds);
            putStamp(*object, "input", file.inputStamp);
            putStamp(*object, "output", file.outputStamp);
        }
        list.add(juce::var(object));
    }
    plan->setProperty("files", list);
    return juce::JSON::toString(juce::var(plan)).toStdString() + "\n";
}

}  // namespace tarvo::render
