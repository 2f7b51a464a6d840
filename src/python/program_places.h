// Where the module finds the programs it runs (tarvo_bridge, tarvo_render,
// tarvo_scan, tarvo_edit, the Windows programs), worked out at run time from
// the folder the package itself sits in, so that any install finds its own:
//   - pip's package: tarvo/bin and tarvo/lib/tarvo/windows;
//   - an install under any prefix (cmake --install, the .deb): PREFIX/bin
//     and PREFIX/lib/tarvo/windows, found from PREFIX/<python dir>/tarvo;
//   - the module of a build tree (and that one only): that build's programs,
//     and the Windows build it was configured with.
// Environment variables ($TARVO_BRIDGE, ...) come before all of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::python {

// Called by the package's __init__ with its own folder.
void setModuleFolder(const std::string& folder);

// The folders to look in, in order: for our Linux programs, and for the
// Windows ones (tarvo_bridge.exe beside tarvo_wine_launcher.exe).
std::vector<std::string> programFolders();
std::vector<std::string> windowsFolders();

// The program `name` in the first folder that has it.
std::optional<std::string> programNamed(const std::string& name);

}  // namespace tarvo::python
