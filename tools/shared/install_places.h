// What tarvo_render and tarvo_scan find beside themselves, worked out at run
// time from where the program sits, so that an install under any prefix
// (and pip's package) finds its own: the Windows programs in
// lib/tarvo/windows beside bin/. Only a program of the build tree it was
// built in (never an install's copy of it) also looks in the Windows build
// that tree was configured with. Needs TARVO_BUILD_TREE_PROGRAMS and
// TARVO_BUILD_TREE_WINDOWS_DIR from CMake ("" in a package build).
#pragma once

#include "client/wine_bridge.h"
#include "platform/engine_side.h"

#include <filesystem>
#include <string>

namespace tarvo::tools {

// The folder of the running program.
inline std::filesystem::path ownFolder()
{
    return std::filesystem::path(currentExecutablePath()).parent_path();
}

// True for a program of the build tree it was built in.
inline bool runsFromBuildTree()
{
    std::error_code error;
    return *TARVO_BUILD_TREE_PROGRAMS != '\0' && std::filesystem::equivalent(ownFolder(), TARVO_BUILD_TREE_PROGRAMS, error);
}

// The folder of the Windows programs (tarvo_bridge.exe beside
// tarvo_wine_launcher.exe): $TARVO_WINDOWS_DIR, else an install's
// lib/tarvo/windows beside bin/, else (from the build tree) that tree's
// Windows build; empty when none has them.
inline std::string windowsProgramsFolder()
{
    const std::string installed = (ownFolder().parent_path() / "lib" / "tarvo" / "windows").string();
    return client::findWindowsPrograms({installed, runsFromBuildTree() ? TARVO_BUILD_TREE_WINDOWS_DIR : ""});
}

}  // namespace tarvo::tools
