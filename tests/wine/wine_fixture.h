// What the tests of the Windows bridge under Wine share: the Windows build's
// bridge and plug-ins, a job of one of its plug-ins, and the ways the bridge
// is woken, chosen through the environment.
#pragma once

#include "bridge_support.h"
#include "environment_setting.h"

#include <ostream>
#include <string>

namespace tarvo::testing_support {

inline std::string windowsBuild()
{
    return TARVO_WINDOWS_BUILD_DIR;
}

inline std::string windowsBridge()
{
    return windowsBuild() + "/tarvo_bridge.exe";
}

inline std::string windowsBundle(const char* name)
{
    return windowsBuild() + "/vst3/" + name + ".vst3";
}

inline std::string slotJob(const TempDir& dir, const std::string& name, const std::string& bundle, const std::string& settings)
{
    return dir.write(name, R"({"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": ")" + bundle + "\"" + settings + "}]}");
}

// The three ways a Linux engine's Windows bridge under Wine is woken, chosen
// through the environment that Wine hands on to the launcher and the bridge:
// the bridge on the host's futex itself (this Wine lets it), the winelib
// launcher relaying the futex to the bridge's events, and the PE launcher,
// with which the bridge polls every 1 ms.
struct WakePath {
    const char* name;
    const char* relay;  // TARVO_WINE_RELAY (null: unset)
    const char* futex;  // TARVO_WINE_FUTEX
    bool relayed;       // the engine starts the relaying launcher
    bool sleeps;        // an idle bridge with the opt-in waits for the engine's wake
};

inline constexpr WakePath directFutex{"direct_futex", nullptr, nullptr, true, true};
inline constexpr WakePath throughTheRelay{"relay", nullptr, "0", true, true};
inline constexpr WakePath peLauncherPolling{"pe_launcher_polling", "0", "0", false, false};

inline void PrintTo(const WakePath& path, std::ostream* out)
{
    *out << path.name;
}

struct WakePathInEnvironment {
    explicit WakePathInEnvironment(const WakePath& path) : relay("TARVO_WINE_RELAY", path.relay), futex("TARVO_WINE_FUTEX", path.futex) {}
    EnvironmentSetting relay;
    EnvironmentSetting futex;
};

}  // namespace tarvo::testing_support
