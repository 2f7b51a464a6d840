/*
 * Works out what an argument names and builds the job text to host it. The tests run from job file
 * to VST3 bundle to LV2, and the first match settles the kind, identity and job. A job file keeps
 * its own text with slot paths made absolute, while a single plug-in gets a new one-slot job.
 * uriOf later hashes the identity set here, so changing how it is formed changes the URIs.
 */
#include "wrap_target.h"

#include "client/utf8_paths.h"
#include "client/wine_bridge.h"
#include "job/job_settings.h"
#include "job/lv2_folders.h"
#include "job/slot_paths.h"

#include <cstdio>
#include <filesystem>

namespace tarvo::wrap {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string withoutTrailingSlash(std::string path)
{
    // A lone "/" is kept, as stripping it would leave an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string absoluteOf(const std::string& path)
{
    std::error_code ignored;
    // Normalising is purely lexical: "a/../b.vst3" becomes "b.vst3" under the working folder, and
    // symbolic links are not resolved.
    const fs::path absolute = fs::absolute(client::pathOfUtf8(path), ignored).lexically_normal();
    return withoutTrailingSlash(client::utf8Of(absolute));
}

std::string oneSlotJob(const char* type, const std::string& path)
{
    // The path is encoded as a JSON string, but type is inserted as it stands and must need no
    // escaping.
    return std::string("{\"fx_chain\": [{\"type\": \"") + type + "\", \"path\": " + jsonStringToken(path) + "}]}\n";
}

}  // namespace

bool classifyTarget(const std::string& argument, bool wine, WrapTarget& target, std::string& error)
{
    // Cleared first so nothing remains from an earlier call. After a false return target may still
    // be partly filled.
    target = WrapTarget{};
    target.given = argument;
    const std::string path = withoutTrailingSlash(argument);
    std::error_code ignored;
    const fs::path file = client::pathOfUtf8(path);
    const bool exists = fs::exists(file, ignored);
    if (exists && fs::is_regular_file(file, ignored) && endsWith(path, ".json")) {
        target.kind = WrapTarget::job;
        target.identity = absoluteOf(path);
        const std::string text = readJobText(path);
        if (text.empty()) {
            error = "cannot read the job " + argument;
            return false;
        }
        // The bridge takes a relative plug-in path against its working
        // folder, which in a host is anything: they are made absolute here.
        target.jobText = jobTextWithSlotPaths(text, [](const std::string& slotPath) {
            return slotPath.empty() || client::pathOfUtf8(slotPath).is_absolute() ? slotPath : absoluteOf(slotPath);
        });
        target.wine = wine || client::chainIsWindowsOnly(target.jobText);
        target.jobStem = client::utf8Of(file.stem());
        return true;
    }
    if (exists && endsWith(path, ".vst3")) {
        target.kind = WrapTarget::vst3;
        target.identity = absoluteOf(path);
        target.jobText = oneSlotJob("vst3", target.identity);
        target.wine = wine || client::bundleIsWindowsOnly(target.identity);
        return true;
    }
    const bool lv2Bundle = exists && fs::is_directory(file, ignored) && endsWith(path, ".lv2");
    // Something that exists on disk is never taken as a URI. The URI test and identity use the
    // argument as given, because a trailing slash is part of a URI.
    if (lv2Bundle || (!exists && hasUriScheme(argument))) {
        if (wine) {
            error = argument + " is an LV2 plug-in: --wine takes Windows VST3 plug-ins";
            return false;
        }
        target.kind = WrapTarget::lv2;
        target.identity = lv2Bundle ? absoluteOf(path) : argument;
        target.jobText = oneSlotJob("lv2", target.identity);
        return true;
    }
    error = exists ? argument + " is no VST3 bundle, LV2 bundle or URI, or job file (.json)"
                   : "no such plug-in or job: " + argument;
    return false;
}

std::string uriOf(const WrapTarget& target, const std::string& folderName)
{
    // FNV-1a, 64 bits: stable across machines and builds.
    std::uint64_t hash = 14695981039346656037ull;
    // The line break keeps the parts apart: "a" with "bc" and "ab" with "c" give different keys.
    const std::string key = target.identity + '\n' + folderName + (target.wine ? "\nwine" : "");
    for (const unsigned char c : key) {
        // The exclusive or comes before the multiplication, which wraps modulo 2^64; swapping them
        // would change the URIs.
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen hex digits and the closing null; zero padding keeps the length constant.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("urn:tarvo:wrap:") + text;
}

}  // namespace tarvo::wrap
