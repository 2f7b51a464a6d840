#include "cluster_handoff.h"

#include "render_session.h"

#include "client/bridge_process.h"
#include "client/utf8_paths.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::render {

namespace {

// How long the driver may take to stop its renders and write its report.
constexpr int driverStopMs = 30000;

// The folder that holds the package `tarvo`: the one this program came in
// (pip puts it at tarvo/bin/), else an install's, else the build's.
std::string moduleFolder()
{
    const std::string package = std::filesystem::path(currentExecutablePath()).parent_path().parent_path().parent_path().string();
    for (const char* folder : {package.c_str(), TARVO_INSTALLED_PYTHON_DIR, TARVO_BUILD_TREE_PYTHON_DIR}) {
        std::error_code error;
        if (*folder != '\0' && std::filesystem::is_regular_file(std::filesystem::path(folder) / "tarvo" / "__init__.py", error))
            return folder;
    }
    return {};
}

}  // namespace

int handOffToCluster(int argc, const char* const* argv)
{
    std::string python = client::environmentText("TARVO_PYTHON");
    if (python.empty())
        python = TARVO_PYTHON_EXECUTABLE;
    const std::string folder = moduleFolder();
    if (python.empty() || folder.empty()) {
        std::fprintf(stderr, "tarvo_render: --scheduler needs the Python module tarvo, which this build does not have\n");
        return renderUsageError;
    }
    const std::string path = client::environmentText("PYTHONPATH");
    SpawnExtras extras;
    extras.environment = {"PYTHONPATH=" + folder + (path.empty() ? "" : ":" + path)};
    std::vector<std::string> arguments{"-m", "tarvo.cluster"};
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
