/*
 * Finds the bundles to scan on disk and tells whether they have changed. The folders of
 * standardFolders, or paths a user gives, can go to findBundles, which turns them into one list
 * without duplicates and sets aside what it cannot use. fingerprintOf sums up a bundle's files so
 * that a later run can compare. The rest finds, reads and writes the cache file. Paths are passed
 * around as UTF-8 strings, and disk errors are mostly taken as "not there" instead of being
 * thrown.
 */
#include "scan/scan_folders.h"

#include "client/file_replace.h"
#include "client/utf8_paths.h"
#include "job/lv2_folders.h"
#include "platform/engine_side.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace tarvo::scan {

namespace fs = std::filesystem;

namespace {

using client::environmentText;
using client::pathOfUtf8;
using client::utf8Of;

// Looks at the name alone, not at the disk, and ignores case. The lambda takes an unsigned char
// because tolower is undefined for negative values, which bytes of UTF-8 text can be.
bool isBundleName(const fs::path& path)
{
    std::string extension = utf8Of(path.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".vst3" || extension == ".lv2";
}

// Brings different spellings to one text before comparing: from /home, "x/../Amp.vst3/" becomes
// "/home/Amp.vst3". Symbolic links are not resolved, so a link and its target count as two.
void addOnce(BundleList& list, std::set<std::string>& seen, const fs::path& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error).lexically_normal();
    std::string text = utf8Of(absolute);
    // Stops at one character so that the root "/" does not become empty.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    if (seen.insert(text).second)
        list.bundles.push_back(text);
}

// Bundles are gathered first and sorted, since the iterator's order is unspecified and the list
// should not vary between runs. An error while stepping ends the walk but keeps what was found.
void searchFolder(BundleList& list, std::set<std::string>& seen, const fs::path& folder)
{
    std::error_code error;
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!isBundleName(it->path()))
            continue;
        found.push_back(it->path());
        // A VST3 bundle folder can hold a binary that itself ends in ".vst3", which would be
        // listed as a second bundle if the walk went in.
        if (it->is_directory(error))
            it.disable_recursion_pending();  // the bundle's insides are its own
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& bundle : found)
        addOnce(list, seen, bundle);
}

}  // namespace

std::vector<std::string> standardFolders()
{
    std::vector<std::string> folders;
#ifdef _WIN32
    const char separator = ';';
    if (const std::string common = environmentText("COMMONPROGRAMFILES"); !common.empty())
        folders.push_back(utf8Of(pathOfUtf8(common) / "VST3"));
    if (const std::string local = environmentText("LOCALAPPDATA"); !local.empty())
        folders.push_back(utf8Of(pathOfUtf8(local) / "Programs" / "Common" / "VST3"));
#else
    const char separator = ':';
    if (const std::string home = environmentText("HOME"); !home.empty())
        folders.push_back(utf8Of(pathOfUtf8(home) / ".vst3"));
    folders.push_back("/usr/lib/vst3");
    folders.push_back("/usr/local/lib/vst3");
#endif
    // An unset variable adds nothing, and empty parts are skipped: "/a::/b" gives /a and /b.
    std::stringstream extra(environmentText("VST3_PATH"));
    for (std::string folder; std::getline(extra, folder, separator);)
        if (!folder.empty())
            folders.push_back(folder);
#ifndef _WIN32
    for (const std::string& folder : lv2FolderCandidates(environmentText("LV2_PATH"), environmentText("HOME")))
        folders.push_back(folder);
#endif

    std::vector<std::string> existing;
    for (const std::string& folder : folders) {
        std::error_code error;
        if (fs::is_directory(pathOfUtf8(folder), error))
            existing.push_back(folder);
    }
    return existing;
}

// Keeps the order of the arguments and shares `seen` among them, so a bundle given by path and
// found again in a folder is listed once, at its first place.
BundleList findBundles(const std::vector<std::string>& pathsOrFolders)
{
    BundleList list;
    std::set<std::string> seen;
    for (const std::string& given : pathsOrFolders) {
        const fs::path path = pathOfUtf8(given);
        std::error_code error;
        // The disk is asked first, so something that exists is treated as a path even if its name
        // looks like a URI.
        if (!fs::exists(path, error)) {
#ifndef _WIN32
            if (hasUriScheme(given)) {  // an LV2 plug-in by its URI: the probe looks it up
                if (seen.insert(given).second)
                    list.bundles.push_back(given);
                continue;
            }
#endif
            list.missing.push_back(given);
            continue;
        }
        if (isBundleName(path))
            addOnce(list, seen, path);
        else if (fs::is_directory(path, error))
            searchFolder(list, seen, path);
        else
            list.missing.push_back(given);  // a file that is no bundle
    }
    return list;
}

std::optional<Fingerprint> fingerprintOf(const std::string& bundle)
{
    const fs::path path = pathOfUtf8(bundle);
    std::error_code error;
    Fingerprint fingerprint;
    // Directories add their modification time but no size, so adding or removing a file shows in
    // the sum as well. The times are added as unsigned numbers, where an overflow wraps instead of
    // being undefined.
    auto account = [&](const fs::path& file) {
        std::error_code fileError;
        if (fs::is_regular_file(file, fileError))
            fingerprint.size += fs::file_size(file, fileError);
        const auto modified = fs::last_write_time(file, fileError);
        // A sum, not the newest: a file set back in time (a reinstall of an
        // older version) changes it too.
        if (!fileError)
            fingerprint.modified = static_cast<std::int64_t>(static_cast<std::uint64_t>(fingerprint.modified)
                                                             + static_cast<std::uint64_t>(modified.time_since_epoch().count()));
    };
    if (!fs::exists(path, error))
        return std::nullopt;
    // The iterator below does not visit the folder it starts from, so the bundle itself is counted
    // here. For a bundle that is a single file this is all there is.
    account(path);
    if (fs::is_directory(path, error)) {
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error))
            account(it->path());
    }
    return fingerprint;
}

// Only builds the path and creates nothing. An empty result means that the environment names no
// place for a cache.
std::string defaultCachePath()
{
#ifdef _WIN32
    const std::string base = environmentText("LOCALAPPDATA");
    if (base.empty())
        return {};
    return utf8Of(pathOfUtf8(base) / "tarvo" / "vst3-scan.json");
#else
    std::string base = environmentText("XDG_CACHE_HOME");
    if (base.empty() || base.front() != '/') {  // a relative one is to be ignored
        const std::string home = environmentText("HOME");
        if (home.empty())
            return {};
        base = utf8Of(pathOfUtf8(home) / ".cache");
    }
    return utf8Of(pathOfUtf8(base) / "tarvo" / "vst3-scan.json");
#endif
}

// Binary mode keeps line ends as they are on disk. nullopt means the file could not be opened; an
// empty file gives an empty string.
std::optional<std::string> readTextFile(const std::string& path)
{
    std::ifstream file(pathOfUtf8(path), std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool writeTextFileAtomically(const std::string& path, const std::string& text)
{
    return client::replaceFileWith(path, text);
}

}  // namespace tarvo::scan
