// A folder of this process's own in the temporary folder (mode 0700, made
// so that no other process could have made it first), removed with all it
// holds when its owner goes. Its name carries the process's id, so that one
// a killed process left behind is removed the next time a folder of the
// same prefix is made.
#pragma once

#include <string>

namespace tarvo::client {

struct PrivateFolder {
    std::string path;  // empty: none was made

    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();
};

// TEMP/PREFIX<pid>_<random>, after removing every PREFIX<pid>_* of this
// user's whose process is gone. False (and `folder` empty) when it cannot.
bool makePrivateFolder(PrivateFolder& folder, const std::string& prefix);

}  // namespace tarvo::client
