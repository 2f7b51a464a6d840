#include "client/wine_bridge.h"

#include "client/utf8_paths.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "job/slot_paths.h"
#include "protocol/bridge_lines.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

namespace tarvo::client {

namespace {

namespace fs = std::filesystem;

bool endsWithNoCase(const std::string& text, const std::string& end)
{
    if (text.size() < end.size())
        return false;
    return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

bool isWindowsPath(const std::string& path)
{
    const bool driveLetter = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    return driveLetter || path.starts_with("\\\\");
}

bool isFile(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

bool isDirectory(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

std::string wineOnPath()
{
    const std::string search = environmentText("PATH");
    std::size_t start = 0;
    while (start <= search.size()) {
        const std::size_t end = std::min(search.find(':', start), search.size());
        const std::string folder = search.substr(start, end - start);
        if (!folder.empty() && isFile(pathOfUtf8(folder) / "wine"))
            return utf8Of(pathOfUtf8(folder) / "wine");
        start = end + 1;
    }
    return {};
}

std::mutex preparing;

// How long wineboot may take: starting Wine's services, or making a prefix.
constexpr int wineStartMs = 60000;
constexpr int winePrefixMs = 300000;

}  // namespace

bool runsUnderWine(const std::string& programPath)
{
#ifdef _WIN32
    constexpr bool windowsHost = true;  // a .exe is a native bridge there
#else
    constexpr bool windowsHost = false;
#endif
    return !windowsHost && endsWithNoCase(programPath, ".exe");
}

std::string windowsPathOf(const std::string& path)
{
    if (path.empty() || isWindowsPath(path))
        return path;
    std::error_code error;
    const fs::path absolute = fs::absolute(pathOfUtf8(path), error);
    std::string text = error ? path : utf8Of(absolute.lexically_normal());
    std::replace(text.begin(), text.end(), '/', '\\');
    return "Z:" + text;
}

std::string jobTextForWine(const std::string& jobText)
{
    return jobTextWithSlotPaths(jobText, [](const std::string& path) { return windowsPathOf(path); });
}

std::string defaultWinePrefix()
{
    const std::string data = environmentText("XDG_DATA_HOME");
    if (!data.empty() && data[0] == '/')
        return utf8Of(pathOfUtf8(data) / "tarvo" / "wine-prefix");
    return utf8Of(pathOfUtf8(environmentText("HOME")) / ".local" / "share" / "tarvo" / "wine-prefix");
}

WineSetup findWine()
{
    WineSetup setup;
    setup.wine = environmentText("TARVO_WINE");
    if (setup.wine.empty())
        setup.wine = wineOnPath();
    if (setup.wine.empty())
        setup.wine = "/usr/lib/wine/wine64";
    setup.prefix = environmentText("WINEPREFIX");
    if (setup.prefix.empty())
        setup.prefix = defaultWinePrefix();
    return setup;
}

SpawnExtras wineExtras(const WineSetup& setup)
{
    SpawnExtras extras;
    // Never a debugger waiting for a user after a crash, never an offer to
    // install .NET or Gecko; the user's own overrides come first.
    std::string overrides = environmentText("WINEDLLOVERRIDES");
    overrides += (overrides.empty() ? "" : ";") + std::string("winedbg.exe=d;mscoree=d;mshtml=d");
    extras.environment = {"WINEPREFIX=" + setup.prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=" + overrides, "DISPLAY"};
    extras.inputPipe = true;
    return extras;
}

std::string wineServerSocket(const std::string& prefix)
{
    // Wine's server listens in a folder named after the prefix folder's
    // device and inode (in hex) while it runs, and removes its socket when
    // it quits: upstream in /tmp/.wine-UID/, Debian's in a folder of
    // $TMPDIR (else /tmp) whose name the prefix's file "wineserver" holds.
    std::uint64_t device = 0, inode = 0;
    if (!fileIdentity(prefix, device, inode))
        return {};
    char server[64];
    std::snprintf(server, sizeof server, "server-%llx-%llx", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
    std::ifstream named(pathOfUtf8(prefix) / "wineserver");
    std::string folder;
    if (named >> folder && !folder.empty() && folder.find('/') == std::string::npos) {
        const std::string temporary = environmentText("TMPDIR");
        return utf8Of(pathOfUtf8(temporary.empty() ? "/tmp" : temporary) / folder / server / "socket");
    }
    return "/tmp/.wine-" + std::to_string(currentUserId()) + "/" + server + "/socket";
}

bool prepareWine(const WineSetup& setup, std::string& error)
{
    // Once per lifetime of the prefix's Wine server: the programs after the
    // first find Wine and its services running (the server lingers a few
    // seconds after its last program, then quits, and the next program
    // would start the services again itself).
    const std::lock_guard<std::mutex> one(preparing);
    const std::string socket = wineServerSocket(setup.prefix);
    if (!socket.empty() && fs::exists(pathOfUtf8(socket)))
        return true;
    // (Wine writes system.reg only when its server ends; drive_c comes at once.)
    const bool made = isFile(pathOfUtf8(setup.prefix) / "system.reg") || isDirectory(pathOfUtf8(setup.prefix) / "drive_c");
    if (!made) {
        std::fprintf(stderr, "tarvo: creating the Wine prefix %s for Windows plug-ins (first use; this takes a while)\n",
                     setup.prefix.c_str());
        std::error_code ignored;
        fs::create_directories(pathOfUtf8(setup.prefix).parent_path(), ignored);
    }
    // Wine's services are started by the first program of a session and
    // outlive it: started by wineboot here, they hold none of our pipes,
    // whose end the engine side would otherwise wait for until Wine quits.
    SpawnExtras extras = wineExtras(setup);
    extras.inputPipe = false;
    extras.discardOutput = true;
    ChildProcess boot;
    ChildExit exit;
    const std::vector<std::string> arguments = made ? std::vector<std::string>{"wineboot"}
                                                    : std::vector<std::string>{"wineboot", "--init"};
    if (!spawnChild(boot, setup.wine, arguments, extras)) {
        error = "cannot run Wine (" + setup.wine + "); set TARVO_WINE to Wine's loader";
        return false;
    }
    // A Wine that hangs (a dialog nobody sees, a server that never answers)
    // fails the start instead of keeping the engine waiting.
    const int waitMs = made ? wineStartMs : winePrefixMs;
    if (!waitChild(boot, waitMs, exit)) {
        killChild(boot);
        waitChild(boot, -1, exit);
        closeChild(boot);
        error = "Wine did not " + std::string(made ? "start" : "make the prefix " + setup.prefix) + " within "
                + std::to_string(waitMs / 1000) + " s (wineboot)";
        return false;
    }
    closeChild(boot);
    if (!exit.exited || exit.exitCode != 0 || !isDirectory(pathOfUtf8(setup.prefix) / "drive_c")) {
        error = "Wine did not make the prefix " + setup.prefix + " (wineboot exit code " + std::to_string(exit.exitCode) + ")";
        return false;
    }
    return true;
}

std::string launcherBeside(const std::string& windowsProgram)
{
    const fs::path folder = pathOfUtf8(windowsProgram).parent_path();
    if (environmentText("TARVO_WINE_RELAY") != "0" && isFile(folder / "tarvo_wine_relay.exe.so"))
        return utf8Of(folder / "tarvo_wine_relay.exe.so");
    return utf8Of(folder / "tarvo_wine_launcher.exe");
}

bool launcherRelays(const std::string& launcher)
{
    return endsWithNoCase(launcher, ".exe.so");
}

std::vector<std::string> launcherArguments(const std::string& windowsProgram, const std::vector<std::string>& arguments)
{
    std::vector<std::string> blockFile;
    std::vector<std::string> programArguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--parent" && hasValue) {
            ++i;  // the launcher gives its own
            continue;
        }
        programArguments.push_back(argument);
        if (!hasValue)
            continue;
        if (argument == "--tarvo" || argument == "--probe" || argument == "--describe-job") {
            programArguments.push_back(windowsPathOf(arguments[++i]));
        } else if (argument == "--shm") {
            blockFile = {"--block-file", windowsPathOf(namedMappingFile(arguments[i + 1]))};
            programArguments.push_back(arguments[++i]);
        }
    }
    std::vector<std::string> result{launcherBeside(windowsProgram)};
    result.insert(result.end(), blockFile.begin(), blockFile.end());
    result.push_back(windowsPathOf(windowsProgram));
    result.insert(result.end(), programArguments.begin(), programArguments.end());
    return result;
}

std::uint32_t launcherException(const std::vector<std::string>& bridgeLines)
{
    for (const std::string& line : bridgeLines)
        if (const std::optional<std::uint32_t> code = lines::readWineException(line))
            return *code;
    return 0;
}

std::string findWindowsPrograms(const std::vector<std::string>& candidates)
{
    std::vector<std::string> folders;
    if (const std::string given = environmentText("TARVO_WINDOWS_DIR"); !given.empty())
        folders.push_back(given);
    folders.insert(folders.end(), candidates.begin(), candidates.end());
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        const fs::path at = pathOfUtf8(folder);
        if (isFile(at / "tarvo_bridge.exe") && isFile(at / "tarvo_wine_launcher.exe")) {
            std::error_code error;
            const fs::path canonical = fs::weakly_canonical(at, error);
            return utf8Of(error ? at : canonical);
        }
    }
    return {};
}

bool bundleIsWindowsOnly(const std::string& path)
{
    std::error_code error;
    const fs::path contents = pathOfUtf8(path) / "Contents";
    return fs::is_directory(contents / "x86_64-win", error) && !fs::exists(contents / "x86_64-linux", error);
}

bool chainIsWindowsOnly(const std::string& jobText)
{
    const std::vector<ChainSlot> slots = parseChainSlots(extractChainText(jobText));
    bool any = false;
    for (const ChainSlot& slot : slots) {
        if (slot.path.empty())
            continue;
        if (!bundleIsWindowsOnly(slot.path))
            return false;
        any = true;
    }
    return any;
}

}  // namespace tarvo::client
