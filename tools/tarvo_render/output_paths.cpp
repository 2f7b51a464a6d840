#include "output_paths.h"

#include <algorithm>
#include <cwctype>

namespace tarvo::render {

namespace fs = std::filesystem;

namespace {

// The longest leading part that exists, with its links followed, then the
// rest as written; never throws.
fs::path resolved(const fs::path& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute, error);
    return (error ? absolute : canonical).lexically_normal();
}

PathKey folded(const fs::path& path)
{
    PathKey key = path.native();
#ifdef _WIN32
    std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
#endif
    return key;
}

}  // namespace

PathKey inputKey(const fs::path& input)
{
    return folded(resolved(input));
}

PathKey outputKey(const fs::path& output)
{
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    return folded(resolved(folder) / output.filename());
}

std::vector<fs::path> filesBelow(const fs::path& folder, std::vector<std::string>& skipped)
{
    std::vector<fs::path> files;
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        const fs::path current = folders.back();
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator entries(current, error);
        if (error) {
            skipped.push_back(current.string() + ": " + error.message());
            continue;
        }
        std::vector<fs::path> below;
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            const fs::directory_entry& entry = *entries;
            std::error_code kind;
            // Links to folders are not followed, so a loop cannot be walked.
            if (entry.is_directory(kind) && !entry.is_symlink(kind))
                below.push_back(entry.path());
            else if (entry.is_regular_file(kind))
                files.push_back(entry.path());
        }
        if (error)
            skipped.push_back(current.string() + ": " + error.message());
        // Depth first, folders in name order, as a sorted listing reads.
        std::sort(below.rbegin(), below.rend());
        folders.insert(folders.end(), below.begin(), below.end());
    }
    return files;
}

}  // namespace tarvo::render
