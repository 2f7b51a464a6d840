// The Windows side of a Windows program run under Wine for a Linux engine
// (tarvo_wine_launcher.exe). A Linux engine cannot hand a Windows program a
// named mapping, but Wine can map a Linux file: the launcher maps the
// engine's block file (Z:\dev\shm\NAME) under the block's name, so that the
// unchanged bridge opens it as it would on Windows. It then runs the program
// in a kill-on-close job, passes its standard output and error through, and
// ends with its exit code. Its standard input is a pipe from the engine: end
// of file there means the engine is gone, and the program goes with it.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

// The launcher built as a winelib program (tarvo_wine_relay.exe.so, see
// platform/wine_relay.h) also relays the block's wake-ups between the
// engine's futex and the bridge's events; the PE launcher relays nothing.
struct LauncherRelay {
    // Called with the block's file (as the launcher was given it) and name
    // once the block is mapped, before the program starts; returns what
    // `stop` takes, or null when it relays nothing.
    void* (*start)(const std::string& blockFile, const std::string& blockName);
    void (*stop)(void* relaying);
};

// arguments: [--block-file FILE] PROGRAM.exe [ARGUMENT...]. With a block
// file, the program's arguments must hold `--shm NAME`, and `--parent` is
// replaced by the launcher's own process id. Returns the exit code.
int runWineLauncher(const std::vector<std::string>& arguments, const LauncherRelay* relay = nullptr);

}  // namespace tarvo
