// Folders of this process's own in the system's temporary folder.
#ifndef _WIN32

#include "platform/platform.h"

#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {

std::string temporaryFolder()
{
    const char* given = std::getenv("TMPDIR");
    std::string folder = given != nullptr && given[0] == '/' ? given : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string makePrivateFolder(const std::string& utf8Prefix)
{
    // mkdtemp: a name nobody can take first, made 0700 whatever the umask.
    const std::string pattern = temporaryFolder() + "/" + utf8Prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        return {};
    return name.data();
}

bool isOwnFolder(const std::string& utf8Path)
{
    struct stat status {};
    return lstat(utf8Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

}  // namespace tarvo

#endif
