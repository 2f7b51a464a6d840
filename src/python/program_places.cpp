/*
 * Turns the folder the package reported into lists of folders to search. setModuleFolder stores it
 * under a mutex, and each lookup works from a copy. Until it is set the lists are empty and
 * programNamed finds nothing. For the build tree's own module the list is that build's folder
 * alone; otherwise the package's own folder comes before the install's.
 */
#include "program_places.h"

#include <filesystem>
#include <mutex>

namespace tarvo::python {

namespace {

namespace fs = std::filesystem;

std::mutex placesMutex;
std::string moduleFolder;  // empty until the package says

// What CMake knows of the layout (relative paths only; the build tree's
// folders are compared with, never taken for an install's).
constexpr const char* moduleToPrograms = TARVO_MODULE_TO_PROGRAMS;  // "": not an install's layout
constexpr const char* moduleToWindows = TARVO_MODULE_TO_WINDOWS;
constexpr const char* buildTreeModule = TARVO_BUILD_TREE_MODULE_DIR;  // "": a package build
constexpr const char* buildTreePrograms = TARVO_BUILD_TREE_PROGRAMS;
constexpr const char* buildTreeWindows = TARVO_BUILD_TREE_WINDOWS_DIR;

std::string module()
{
    // The copy is made before the lock is released, so a caller does not read the string while it
    // is being replaced.
    const std::lock_guard<std::mutex> lock(placesMutex);
    return moduleFolder;
}

bool sameFolder(const std::string& a, const std::string& b)
{
    // With an error code passed, equivalent gives false for a folder that does not exist instead
    // of throwing.
    std::error_code error;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, error);
}

std::string joined(const std::string& folder, const char* relative)
{
    if (folder.empty() || *relative == '\0')
        return {};
    // Worked out on the text alone, without the disk: /usr/lib/python3/dist-packages/tarvo with
    // ../../../../bin gives /usr/bin.
    return (fs::path(folder) / relative).lexically_normal().string();
}

}  // namespace

void setModuleFolder(const std::string& folder)
{
    const std::lock_guard<std::mutex> lock(placesMutex);
    moduleFolder = folder;
}

std::vector<std::string> programFolders()
{
    const std::string here = module();
    std::vector<std::string> folders;
    if (sameFolder(here, buildTreeModule))
        return {buildTreePrograms};
    if (!here.empty())
        folders.push_back((fs::path(here) / "bin").string());
    if (const std::string installed = joined(here, moduleToPrograms); !installed.empty())
        folders.push_back(installed);
    return folders;
}

std::vector<std::string> windowsFolders()
{
    const std::string here = module();
    if (sameFolder(here, buildTreeModule))
        return {buildTreeWindows};
    std::vector<std::string> folders;
    if (!here.empty())
        folders.push_back((fs::path(here) / "lib" / "tarvo" / "windows").string());
    if (const std::string installed = joined(here, moduleToWindows); !installed.empty())
        folders.push_back(installed);
    return folders;
}

std::optional<std::string> programNamed(const std::string& name)
{
    for (const std::string& folder : programFolders()) {
        const fs::path candidate = fs::path(folder) / name;
        std::error_code error;
        // A candidate that is missing or cannot be examined is passed over, so the order of
        // programFolders decides between two copies.
        if (fs::is_regular_file(candidate, error))
            return candidate.string();
    }
    return std::nullopt;
}

}  // namespace tarvo::python
