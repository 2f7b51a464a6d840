// tarvo_wine_launcher.exe: runs the Windows bridge (or the scanner's probe)
// under Wine for a Linux engine; see platform/wine_launcher.h.
#include "platform/wine_launcher.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return tarvo::runWineLauncher(std::vector<std::string>(argv + 1, argv + argc));
}
