#include "cluster_handoff.h"

#include "render_session.h"

#include "client/bridge_process.h"
#include "client/utf8_paths.h"
#include "install_places.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::render {

namespace {

// How long the driver may take to stop its renders and write its report.
constexpr int driverStopMs = 30000;

namespace fs = std::filesystem;

bool holdsPackage(const fs::path& folder)
{
    std::error_code error;
    return !folder.empty() && fs::is_regular_file(folder / "tarvo" / "__init__.py", error);
}

// The folder that holds the package `tarvo`, found from where this program
// sits: the package it came in (pip puts it at tarvo/bin/), else the one of
// its install (PREFIX/bin beside PREFIX/<python dir>), else, from the build
// tree, the build's.
fs::path moduleFolder()
{
    const fs::path self = tools::ownFolder();
    for (const fs::path& folder :
         {self.parent_path().parent_path(),
          *TARVO_PROGRAMS_TO_MODULE != '\0' ? (self / TARVO_PROGRAMS_TO_MODULE).lexically_normal() : fs::path(),
          tools::runsFromBuildTree() ? fs::path(TARVO_BUILD_TREE_MODULE_DIR) : fs::path()})
        if (holdsPackage(folder))
            return folder;
    return {};
}

bool isProgram(const fs::path& path)
{
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

// The Python that runs the batch: $TARVO_PYTHON (pip's console script sets
// it to its own), else the virtual environment's the package sits in, else
// the one this build was made for where it stands, else python3 on the PATH.
std::string pythonFor(const fs::path& module)
{
    std::string python = client::environmentText("TARVO_PYTHON");
    if (!python.empty())
        return python;
    // A venv's packages are ROOT/lib/pythonX.Y/site-packages, with ROOT/pyvenv.cfg.
    const fs::path root = module.parent_path().parent_path().parent_path();
    if (isProgram(root / "pyvenv.cfg") && isProgram(root / "bin" / "python3"))
        return (root / "bin" / "python3").string();
    if (isProgram(TARVO_PYTHON_EXECUTABLE))
        return TARVO_PYTHON_EXECUTABLE;
    const std::string path = client::environmentText("PATH");
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const fs::path candidate = fs::path(path.substr(start, end - start)) / "python3";
        if (end > start && candidate.is_absolute() && isProgram(candidate))
            return candidate.string();
        start = end + 1;
    }
    return {};
}

}  // namespace

int handOffToCluster(int argc, const char* const* argv)
{
    const fs::path module = moduleFolder();
    const std::string folder = module.string();
    const std::string python = folder.empty() ? std::string() : pythonFor(module);
    if (folder.empty()) {
        std::fprintf(stderr, "tarvo_render: --scheduler needs the Python module tarvo, which this install does not have\n");
        return renderUsageError;
    }
    if (python.empty()) {
        std::fprintf(stderr, "tarvo_render: --scheduler needs Python 3: python3 on the PATH, or TARVO_PYTHON\n");
        return renderUsageError;
    }
    const std::string path = client::environmentText("PYTHONPATH");
    SpawnExtras extras;
    extras.environment = {"PYTHONPATH=" + folder + (path.empty() ? "" : ":" + path)};
    // (Not `-m tarvo.cluster`: the package imports that module itself, and
    // Python warns when it is then run as the main one.)
    std::vector<std::string> arguments{"-c", "import sys; from tarvo.cluster_command import _main; sys.exit(_main(sys.argv[1:]))"};
    arguments.insert(arguments.end(), argv + 1, argv + argc);

    client::BridgeProcess driver;
    const auto relay = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!client::startBridge(driver, python, arguments, relay, extras)) {
        std::fprintf(stderr, "tarvo_render: cannot start %s\n", python.c_str());
        return renderUsageError;
    }
    while (!client::waitBridge(driver, 100)) {
        if (interruptRequested()) {
            // The driver stops its renders and writes the report of what is
            // done (its own "interrupted" line); only one that does not end
            // in time is killed.
            interruptChild(driver.child);
            if (!client::waitBridge(driver, driverStopMs)) {
                client::killBridge(driver);
                std::fputs("tarvo_render: interrupted\n", stderr);
            }
            return renderInterrupted;
        }
    }
    std::fputs(client::bridgeOutput(driver).c_str(), stdout);
    return driver.exit.exited ? driver.exit.exitCode : renderBridgeError;
}

}  // namespace tarvo::render
