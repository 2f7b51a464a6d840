// The files of a batch: what INPUT... holds (folders walked), the output of
// each, and what cannot be rendered before anything is.
#pragma once

#include "render_options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::render {

// A file's size and modification time, as the report records them to tell
// later whether it is still the same file.
struct FileStamp {
    std::int64_t bytes = -1;        // -1: no such file
    std::int64_t modifiedNanos = 0; // since 1970, as Python's st_mtime_ns
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path);

struct BatchFile {
    std::string input;
    std::string output;
    std::string problem;      // set before rendering: the file cannot be rendered at all
    bool skipped = false;     // rendered by an earlier run of the same report, and unchanged since
    bool rendered = false;
    bool attempted = false;
    int attempts = 0;
    std::string reason;       // why it failed
    double audioSeconds = 0.0;
    double seconds = 0.0;
    FileStamp inputStamp;     // of a rendered or skipped file
    FileStamp outputStamp;
    bool complete = false;    // rendered with every plug-in and preset of the chain in place
};

struct Collected {
    std::vector<BatchFile> files;
    std::string refusal;  // an output would replace an input: nothing is rendered
};

// Every file INPUT... names, in order (a folder's files sorted), each with
// its output under --out-dir, keeping the folders below a folder given as
// INPUT, in the format asked for (else the input's own where it can be
// written, else WAV). Folders that cannot be read are said and left out.
Collected collectFiles(const RenderOptions& options);

}  // namespace tarvo::render
