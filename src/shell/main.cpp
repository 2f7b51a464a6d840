// tarvo_bridge: the engine process's plug-in host.
#include "platform/platform.h"
#include "shell/command_line.h"

#include <cstdio>

int main(int argc, char** argv)
{
    tarvo::installCrashReporter();

    const tarvo::CommandLine line = tarvo::scanCommandLine(argc, argv);
    if (!tarvo::commandLineComplete(line)) {
        std::fputs(tarvo::usageLine, stderr);
        std::fflush(stderr);
        return 1;
    }
    // The bridge loop is not wired in yet: say so rather than pretend to serve.
    std::fputs("[TarvoLoop] bridge loop not built yet\n", stderr);
    return 1;
}
