/*
 * Makes altered private copies of a job and deletes them again. A copy starts in makeJobCopy,
 * which reads the job whole, passes its text through the given change and hands the result to
 * makePrivateFile to be written under a fresh name in the temporary folder. The PrivateJobFile
 * carries the path from there to removePrivateJobFile, which also runs first in both makers, so
 * one object holds at most one file.
 */
#include "client/private_job_file.h"

#include "client/engine_block.h"
#include "client/utf8_paths.h"
#include "platform/engine_side.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvo::client {

std::string jobTextWithWakeUps(const std::string& jobText)
{
    return jobTextWithMember(jobText, "\"wake_ups\": true");
}

std::string jobTextWithMember(const std::string& jobText, const std::string& member)
{
    const std::size_t open = jobText.find('{');
    if (open == std::string::npos)
        return "{" + member + "}\n" + jobText;
    std::size_t next = open + 1;
    while (next < jobText.size() && (jobText[next] == ' ' || jobText[next] == '\t' || jobText[next] == '\r'
                                     || jobText[next] == '\n'))
        ++next;
    // A comma after the last member would spoil the JSON, so an empty object gets none: with the
    // member "x": 1, { } becomes {"x": 1 } and {"a": 2} becomes {"x": 1, "a": 2}.
    const bool empty = next < jobText.size() && jobText[next] == '}';
    return jobText.substr(0, open + 1) + (empty ? member : member + ", ") + jobText.substr(open + 1);
}

PrivateJobFile::~PrivateJobFile()
{
    removePrivateJobFile(*this);
}

std::string makeWakeUpsJob(PrivateJobFile& copy, const std::string& jobPath)
{
    return makeJobCopy(copy, jobPath, jobTextWithWakeUps);
}

std::string makeJobCopy(PrivateJobFile& copy, const std::string& jobPath,
                        const std::function<std::string(const std::string&)>& change)
{
    removePrivateJobFile(copy);
    std::ifstream file(pathOfUtf8(jobPath), std::ios::binary);
    if (!file)
        return jobPath;
    std::ostringstream text;
    text << file.rdbuf();
    // An empty job is refused by the bridge; a copy must not make it a job.
    if ((!file && !file.eof()) || text.str().empty())
        return jobPath;
    const std::string path = makePrivateFile(copy, change(text.str()));
    return path.empty() ? jobPath : path;
}

std::string makePrivateFile(PrivateJobFile& copy, const std::string& text)
{
    removePrivateJobFile(copy);
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        copy.notWritten = "no temporary folder for a copy of the job (" + error.message() + ")";
        return {};
    }
    const std::u8string name = (folder / (uniqueBlockName("tarvo_job") + ".json")).u8string();
    const std::string path(name.begin(), name.end());
    if (!writeNewPrivateFile(path, text)) {
        copy.notWritten = "cannot write a copy of the job in " + utf8Of(folder);
        return {};
    }
    copy.path = path;
    return path;
}

void removePrivateJobFile(PrivateJobFile& copy)
{
    copy.notWritten.clear();
    if (copy.path.empty())
        return;
    std::error_code ignored;
    // The error_code overload reports a failed delete without throwing, which matters because the
    // destructor comes through here.
    std::filesystem::remove(pathOfUtf8(copy.path), ignored);
    copy.path.clear();
}

}  // namespace tarvo::client
