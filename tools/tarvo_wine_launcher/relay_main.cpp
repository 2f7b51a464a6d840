// tarvo_wine_relay.exe.so: the launcher built as a winelib program, which
// also relays the block's wake-ups; see platform/wine_relay.h.
#include "platform/wine_launcher.h"
#include "platform/wine_relay.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const tarvo::LauncherRelay relay{tarvo::startWakeRelay, tarvo::stopWakeRelay};
    return tarvo::runWineLauncher(std::vector<std::string>(argv + 1, argv + argc), &relay);
}
