// A Windows bridge (or the scanner's probe) run under Wine for a Linux
// engine. The engine side stays as it is: the block is made as always, and
// the launcher beside the Windows program (see launcherBeside) maps the block's
// file under the block's name for it (see platform/wine_launcher.h). Linux
// paths are handed over as Z: paths.
#pragma once

#include "platform/engine_side.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::client {

// True for a program that runs under Wine here: a path ending in ".exe" on
// a system that is not Windows.
bool runsUnderWine(const std::string& programPath);

// A Linux path as a Windows program under Wine sees it: made absolute, on
// drive Z:, with backslashes. A Windows path (a drive letter and a colon,
// or a \\ start) stays as it is.
std::string windowsPathOf(const std::string& path);

// The job text for a Windows bridge: the chain's Linux plug-in paths as Z:
// paths, everything else byte for byte.
std::string jobTextForWine(const std::string& jobText);

struct WineSetup {
    std::string wine;    // $TARVO_WINE, else `wine` on the PATH, else /usr/lib/wine/wine64
    std::string prefix;  // $WINEPREFIX, else a prefix of our own (see defaultWinePrefix)
};

WineSetup findWine();

// $XDG_DATA_HOME/tarvo/wine-prefix, else ~/.local/share/tarvo/wine-prefix.
std::string defaultWinePrefix();

// Makes the prefix if it has not been made yet, saying so on standard
// error first (it takes a while), and starts Wine's services in it whenever
// the prefix's Wine server is not running (so the services never hang on a
// program's pipes); each wineboot within a bound. False, with the reason,
// when that fails.
bool prepareWine(const WineSetup& setup, std::string& error);

// The socket of the prefix's Wine server, which exists while it runs;
// empty when the prefix does not exist.
std::string wineServerSocket(const std::string& prefix);

// What a Windows program under Wine gets beside its arguments: the prefix,
// no debugger and no Wine messages, no display, and a pipe for standard
// input whose end (the engine closing it, or dying) ends the program.
SpawnExtras wineExtras(const WineSetup& setup);

// The launcher's command line for `windowsProgram` with its own arguments:
// the paths after --tarvo, --probe and --describe-job become Z: paths, --shm NAME also
// names the block's file for the launcher, and --parent is the launcher's.
std::vector<std::string> launcherArguments(const std::string& windowsProgram,
                                           const std::vector<std::string>& arguments);

// The launcher beside the Windows program: tarvo_wine_relay.exe.so, the
// launcher built as a winelib program that also relays the block's wake-ups
// (where the Windows build was made with Wine's wineg++ at hand, and unless
// TARVO_WINE_RELAY=0), else tarvo_wine_launcher.exe, with which the bridge
// polls every 1 ms (unless it waits on the host's futex itself; see
// platform/wine_relay.h).
std::string launcherBeside(const std::string& windowsProgram);

// True for the relaying launcher.
bool launcherRelays(const std::string& launcher);

// The exception code the launcher reported for its program, or 0: Wine
// hands a Linux parent only the low byte of an exit code.
std::uint32_t launcherException(const std::vector<std::string>& lines);

// The first folder of $TARVO_WINDOWS_DIR and then `candidates` that holds
// tarvo_bridge.exe and tarvo_wine_launcher.exe; empty when none does.
std::string findWindowsPrograms(const std::vector<std::string>& candidates);

// True for a VST3 bundle with a Windows x64 binary and no Linux one.
bool bundleIsWindowsOnly(const std::string& path);

// True when the job's chain names at least one plug-in and every one of
// them is a Windows-only bundle: only the Windows bridge can load it.
bool chainIsWindowsOnly(const std::string& jobText);

}  // namespace tarvo::client
