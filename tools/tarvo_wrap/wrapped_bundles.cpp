#include "wrapped_bundles.h"

#include "client/utf8_paths.h"
#include "job/job_settings.h"
#include "platform/engine_side.h"
#include "platform/platform.h"
#include "wrap/plugin_ttl.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>

namespace tarvo::wrap {

namespace fs = std::filesystem;

namespace {

std::optional<WrapDescription> descriptionIn(const fs::path& bundle)
{
    std::error_code ignored;
    if (!fs::is_directory(bundle, ignored) || fs::is_symlink(bundle, ignored))
        return std::nullopt;
    const std::string text = readJobText(client::utf8Of(bundle / "wrap.json"));
    return text.empty() ? std::nullopt : wrapFromJson(text);
}

// A name beside the bundle that no host takes for one (no .lv2 at its end,
// a dot at its start) and no other run picks.
fs::path asideOf(const fs::path& target, const char* what)
{
    static int made = 0;
    return target.parent_path() / client::pathOfUtf8("." + client::utf8Of(target.filename()) + "." + what + "-" +
                                                     std::to_string(currentProcessId()) + "-" + std::to_string(++made) +
                                                     "-" + std::to_string(steadyNanos() % 1000000007));
}

// The files a bundle of ours holds, and nothing else.
constexpr const char* bundleFiles[] = {"manifest.ttl", "plugin.ttl", "wrap.json", "job.json", wrapperBinaryName};

// Only tarvo_wrap's own bundles are replaced or removed: a folder with its
// wrap.json and none but its own files, so that nothing a user put there
// goes with it.
bool isOurs(const fs::path& bundle, std::string* foreign = nullptr)
{
    if (!descriptionIn(bundle))
        return false;
    std::error_code failure;
    for (const fs::directory_entry& entry : fs::directory_iterator(bundle, failure)) {
        const std::string name = client::utf8Of(entry.path().filename());
        if (std::find(std::begin(bundleFiles), std::end(bundleFiles), name) == std::end(bundleFiles)) {
            if (foreign != nullptr)
                *foreign = name;
            return false;
        }
    }
    return !failure;
}

bool writeFiles(const fs::path& bundle, const BundleFiles& files, std::string& error)
{
    const std::pair<const char*, std::string> texts[] = {
        {"manifest.ttl", manifestTtl(files.description)},
        {"plugin.ttl", pluginTtl(files.description)},
        {"wrap.json", wrapToJson(files.description)},
        {"job.json", files.jobText},
    };
    for (const auto& [name, text] : texts)
        if (!writeNewFile(client::utf8Of(bundle / name), text)) {
            error = "cannot write " + client::utf8Of(bundle / name);
            return false;
        }
    // One library for every bundle: a link to it, or where links are
    // refused, a copy.
    const fs::path binary = bundle / wrapperBinaryName;
    std::error_code linkError;
    fs::create_symlink(client::pathOfUtf8(files.library), binary, linkError);
    if (linkError) {
        std::error_code copyError;
        fs::copy_file(client::pathOfUtf8(files.library), binary, copyError);
        if (copyError) {
            error = "cannot link or copy " + files.library + " into " + client::utf8Of(bundle) + ": " + copyError.message();
            return false;
        }
    }
    return true;
}

}  // namespace

bool writeBundle(const std::string& folder, const std::string& folderName, const BundleFiles& files,
                 std::string& error)
{
    std::error_code failure;
    const fs::path into = client::pathOfUtf8(folder);
    fs::create_directories(into, failure);
    if (!fs::is_directory(into, failure)) {
        error = "cannot make the folder " + folder;
        return false;
    }
    const fs::path target = into / client::pathOfUtf8(folderName);
    std::string foreign;
    if (fs::exists(fs::symlink_status(target, failure)) && !isOurs(target, &foreign)) {
        error = client::utf8Of(target) + (foreign.empty() ? " exists and was not made by tarvo_wrap"
                                                           : " holds " + foreign + ", which tarvo_wrap did not make") +
                ": it is left as it is";
        return false;
    }
    // Made whole beside it, then renamed into place.
    const fs::path partial = asideOf(target, "partial");
    fs::create_directory(partial, failure);
    if (failure) {
        error = "cannot make " + client::utf8Of(partial) + ": " + failure.message();
        return false;
    }
    auto dropPartial = [&] {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
    };
    if (!writeFiles(partial, files, error)) {
        dropPartial();
        return false;
    }
    fs::path old;
    if (fs::exists(target, failure)) {
        old = asideOf(target, "old");
        fs::rename(target, old, failure);
        if (failure) {
            error = "cannot replace " + client::utf8Of(target) + ": " + failure.message();
            dropPartial();
            return false;
        }
    }
    fs::rename(partial, target, failure);
    if (failure) {
        error = "cannot write " + client::utf8Of(target) + ": " + failure.message();
        if (!old.empty()) {
            std::error_code ignored;
            fs::rename(old, target, ignored);
        }
        dropPartial();
        return false;
    }
    if (!old.empty()) {
        std::error_code ignored;
        fs::remove_all(old, ignored);
    }
    syncFolder(folder);
    return true;
}

std::vector<WrappedEntry> wrappedBundlesIn(const std::string& folder)
{
    std::vector<WrappedEntry> found;
    std::error_code failure;
    for (const fs::directory_entry& entry : fs::directory_iterator(client::pathOfUtf8(folder), failure)) {
        const fs::path path = entry.path();
        if (path.extension() != ".lv2" || client::utf8Of(path.filename()).rfind('.', 0) == 0)
            continue;
        if (std::optional<WrapDescription> description = descriptionIn(path))
            found.push_back({client::utf8Of(path), std::move(*description)});
    }
    std::sort(found.begin(), found.end(), [](const WrappedEntry& a, const WrappedEntry& b) { return a.folder < b.folder; });
    return found;
}

std::vector<WrappedEntry> bundlesNamed(const std::vector<WrappedEntry>& bundles, const std::string& name)
{
    std::vector<WrappedEntry> named;
    for (const WrappedEntry& bundle : bundles) {
        const std::string folderName = client::utf8Of(client::pathOfUtf8(bundle.folder).filename());
        if (bundle.description.name == name || bundle.description.name == name + " (tarvo)" || folderName == name
            || folderName == name + ".lv2")
            named.push_back(bundle);
    }
    return named;
}

bool removeBundle(const WrappedEntry& bundle, std::string& error)
{
    std::string foreign;
    if (!isOurs(client::pathOfUtf8(bundle.folder), &foreign)) {
        error = bundle.folder + " holds " + (foreign.empty() ? std::string("what tarvo_wrap did not make") : foreign) +
                ": it is left as it is";
        return false;
    }
    std::error_code failure;
    fs::remove_all(client::pathOfUtf8(bundle.folder), failure);
    if (failure) {
        error = "cannot remove " + bundle.folder + ": " + failure.message();
        return false;
    }
    return true;
}

}  // namespace tarvo::wrap
