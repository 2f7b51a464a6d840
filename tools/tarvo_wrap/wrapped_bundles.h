// The bundles tarvo_wrap makes in a folder: written whole under a
// temporary name and renamed into place (a host never reads half a
// bundle; one made before by tarvo_wrap is replaced, anything else is
// left alone), listed, and removed.
#pragma once

#include "wrap/wrap_description.h"

#include <string>
#include <vector>

namespace tarvo::wrap {

struct BundleFiles {
    WrapDescription description;
    std::string jobText;
    std::string library;  // the wrapper library the bundle links to (or copies)
};

// Writes DIR/FOLDER_NAME (made if need be); false with why.
bool writeBundle(const std::string& folder, const std::string& folderName, const BundleFiles& files,
                 std::string& error);

struct WrappedEntry {
    std::string folder;  // the bundle's path
    WrapDescription description;
};

// Every bundle in `folder` that tarvo_wrap made, by folder name.
std::vector<WrappedEntry> wrappedBundlesIn(const std::string& folder);

// The bundles whose plug-in is named `name` (with or without " (tarvo)"),
// or whose folder is (with or without ".lv2").
std::vector<WrappedEntry> bundlesNamed(const std::vector<WrappedEntry>& bundles, const std::string& name);

// Removes one such bundle whole; false with why.
bool removeBundle(const WrappedEntry& bundle, std::string& error);

}  // namespace tarvo::wrap
