/*
 * Builds the ordered list of folders to search for LV2 bundles from two environment values passed
 * in, and tells a URI from a path by its first characters. Neither function touches the file
 * system.
 */
#include "job/lv2_folders.h"

#include <sstream>

namespace tarvo {

std::vector<std::string> lv2FolderCandidates(const std::string& lv2Path, const std::string& home)
{
    std::vector<std::string> folders;
    if (!lv2Path.empty()) {
        std::stringstream listed(lv2Path);
        for (std::string folder; std::getline(listed, folder, ':');)
            if (!folder.empty())
                folders.push_back(folder);
        // A non-empty path list replaces the defaults altogether, even when it holds nothing but
        // colons and the result is empty.
        return folders;
    }
    if (!home.empty())
        folders.push_back(home + "/.lv2");
    folders.insert(folders.end(), {"/usr/local/lib/lv2", "/usr/lib/lv2"});
#if defined(__x86_64__)
    folders.push_back("/usr/lib/x86_64-linux-gnu/lv2");
#elif defined(__aarch64__)
    folders.push_back("/usr/lib/aarch64-linux-gnu/lv2");
#endif
    return folders;
}

bool hasUriScheme(const std::string& text)
{
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const std::size_t colon = text.find(':');
    // "urn:x" passes; "/a:b" fails, as its first character is not a letter.
    if (colon == std::string::npos || colon == 0 || !isLetter(text[0]))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

}  // namespace tarvo
