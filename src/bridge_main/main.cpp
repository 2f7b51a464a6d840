// tarvo_bridge: the engine process's plug-in host.
#include "bridge/bridge_loop.h"
#include "bridge/group_loop.h"
#include "engine/juce_lifetime.h"
#include "platform/platform.h"
#include "bridge_main/command_line.h"

#include <cstdio>

int main(int argc, char** argv)
{
    tarvo::installCrashReporter();
    tarvo::installStopRequest();

    tarvo::CommandLine line = tarvo::scanCommandLine(argc, argv);
    // The group scan replaces the whole first result, so a line that is complete with --tarvo runs
    // a single chain even if --group is there too.
    if (!tarvo::commandLineComplete(line))
        line = tarvo::scanGroupCommandLine(argc, argv);
    if (!tarvo::commandLineComplete(line)) {
        std::fputs(tarvo::usageLine, stderr);
        std::fflush(stderr);
        return 1;
    }
    const int exitCode = line.mode == "--group" ? tarvo::runGroupLoop(line.jobPath, line.blockName, line.parentPid)
                                                : tarvo::runBridgeLoop(line.jobPath, line.blockName, line.parentPid);
    // Reached only after the chosen loop has returned; the usage error above leaves without it,
    // having run no loop.
    tarvo::shutdownJuce();
    return exitCode;
}
