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

// arguments: [--block-file FILE] PROGRAM.exe [ARGUMENT...]. With a block
// file, the program's arguments must hold `--shm NAME`, and `--parent` is
// replaced by the launcher's own process id. Returns the exit code.
int runWineLauncher(const std::vector<std::string>& arguments);

}  // namespace tarvo
