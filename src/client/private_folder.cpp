#include "client/private_folder.h"

#include "client/utf8_paths.h"
#include "platform/engine_side.h"
#include "platform/platform.h"

#include <filesystem>

namespace tarvo::client {

namespace fs = std::filesystem;

namespace {

// What a process of ours left behind when it was killed: only folders this
// user owns (never one another user made, or a link), of a process that is
// gone.
void removeLeftBehind(const std::string& prefix)
{
    std::error_code failure;
    for (const fs::directory_entry& entry : fs::directory_iterator(pathOfUtf8(temporaryFolder()), failure)) {
        const std::string name = utf8Of(entry.path().filename());
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t end = rest.find('_');
        if (end == 0 || end == std::string::npos || rest.find_first_not_of("0123456789") != end)
            continue;
        const unsigned long long pid = std::stoull(rest.substr(0, end));
        if (pid > 0xffffffffull || processAlive(static_cast<std::uint32_t>(pid)) || !isOwnFolder(utf8Of(entry.path())))
            continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

PrivateFolder::~PrivateFolder()
{
    if (path.empty())
        return;
    std::error_code ignored;
    fs::remove_all(pathOfUtf8(path), ignored);
}

bool makePrivateFolder(PrivateFolder& folder, const std::string& prefix)
{
    removeLeftBehind(prefix);
    folder.path = tarvo::makePrivateFolder(prefix + std::to_string(currentProcessId()) + "_");
    return !folder.path.empty();
}

}  // namespace tarvo::client
