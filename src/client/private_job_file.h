// The private files the engine side hands a bridge: a copy of the caller's
// job with what the engine adds (an engine that wakes its bridge after every
// change says so, "wake_ups": true, and its bridge may then sleep while no
// input comes; the client library always wakes), and a group bridge's group
// file. Each has one owner that removes it on every path.
#pragma once

#include <functional>
#include <string>

namespace tarvo::client {

// The job text with `member` (for example "wake_ups": true) as the first
// member of its first object (or in an object before it all, for a text with
// no object). The first member of a name is the one the bridge takes.
std::string jobTextWithMember(const std::string& jobText, const std::string& member);

// With "wake_ups": true.
std::string jobTextWithWakeUps(const std::string& jobText);

// Neither copied nor moved: it owns a file.
struct PrivateJobFile {
    std::string path;  // the copy; empty when none was made
    std::string notWritten;  // why a copy of a readable job could not be written; empty otherwise

    PrivateJobFile() = default;
    PrivateJobFile(const PrivateJobFile&) = delete;
    PrivateJobFile& operator=(const PrivateJobFile&) = delete;
    ~PrivateJobFile();
};

// Writes the copy of `jobPath` into the temporary folder and returns its
// path; a job that cannot be read or is empty is handed on as it is (the
// bridge then says so itself), as is one whose copy cannot be written (then
// `copy.notWritten` says why, for a caller that cannot do without it).
std::string makeWakeUpsJob(PrivateJobFile& copy, const std::string& jobPath);

// The same for any change of the text: the private copy holds
// change(job text); a Windows bridge under Wine gets one with Z: paths.
std::string makeJobCopy(PrivateJobFile& copy, const std::string& jobPath,
                        const std::function<std::string(const std::string&)>& change);

// A private file of ours holding `text` in the temporary folder (a group
// bridge's group file); its path, or empty with `copy.notWritten` set.
std::string makePrivateFile(PrivateJobFile& copy, const std::string& text);

void removePrivateJobFile(PrivateJobFile& copy);

}  // namespace tarvo::client
