/*
 * Replaces a file by a single rename: a link is resolved first, the folder is made, the text goes
 * to a fresh name in that same folder, and only after that write has succeeded does the new name
 * take the target's place.
 */
#include "client/file_replace.h"

#include "client/utf8_paths.h"
#include "platform/engine_side.h"

#include <atomic>
#include <cstdio>
#include <random>

namespace tarvo::client {

std::filesystem::path temporaryPathBeside(const std::filesystem::path& target)
{
    static std::atomic<unsigned> made{0};
    // One generator per thread, so drawing needs no lock; the count above is shared, so names made
    // by two threads of this process differ by it as well.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
    std::filesystem::path name = ".";
    name += target.stem();
    name += ".partial-" + std::to_string(currentProcessId()) + "-" + std::to_string(made.fetch_add(1)) + "-" + tag;
    name += target.extension();
    return target.parent_path() / name;
}

bool replaceFileWith(const std::string& utf8Path, const std::string& text)
{
    std::filesystem::path target = pathOfUtf8(utf8Path);
    std::error_code error;
    // A link stays a link: what it points to is replaced.
    if (std::filesystem::is_symlink(target, error)) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
        if (error)
            return false;
        target = resolved;
    }
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), error);
    // Built from the resolved target: a rename works only within one file system, and a link may
    // lead to another.
    const std::filesystem::path temporary = temporaryPathBeside(target);
    if (!writeNewFileToReplace(utf8Of(temporary), text, utf8Of(target)))
        return false;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        // This overwrites the rename's error, so false is returned whatever the removal reports.
        std::filesystem::remove(temporary, error);
        return false;
    }
    syncFolder(utf8Of(target.parent_path()));
    return true;
}

}  // namespace tarvo::client
