// What a Wine version allows Windows code, read from the text Wine's ntdll
// gives (wine_get_version: "8.0", "9.0-rc3", "10.2 (Staging)").
#pragma once

namespace tarvo {

// True for a Wine before 11.5, which passes a `syscall` instruction made
// from Windows code to the host kernel; later ones trap such calls (and
// would take a Linux call number for a Windows one). A text that does not
// begin with a version number is taken as the later kind: the safe side.
inline bool wineAllowsHostSystemCalls(const char* version)
{
    if (version == nullptr)
        return false;
    unsigned major = 0, minor = 0;
    const char* at = version;
    for (; *at >= '0' && *at <= '9'; ++at)
        major = major * 10 + static_cast<unsigned>(*at - '0');
    if (at == version)
        return false;
    if (*at == '.')
        for (++at; *at >= '0' && *at <= '9'; ++at)
            minor = minor * 10 + static_cast<unsigned>(*at - '0');
    return major < 11 || (major == 11 && minor < 5);
}

// Whether a Windows program under Wine waits on the host's futex itself.
// `setting` is TARVO_WINE_FUTEX (null: not set): "0" never, "1" always.
// Otherwise only under a Wine whose version allows it (above), and only once
// `probeReachesLinux`, a harmless first call, has shown that a raw system
// call from this code reaches the Linux kernel: builds of an allowed version
// may trap them all the same (patched ones, Staging's and Proton's among the
// suspects), and would take the futex call for an NT call with garbage
// arguments. The probe runs only when everything else allows.
inline bool chooseHostFutex(const char* setting, const char* wineVersionText, bool (*probeReachesLinux)())
{
    if (setting != nullptr && setting[0] == '0' && setting[1] == '\0')
        return false;
    if (setting != nullptr && setting[0] == '1' && setting[1] == '\0')
        return true;
    return wineVersionText != nullptr && wineAllowsHostSystemCalls(wineVersionText) && probeReachesLinux();
}

}  // namespace tarvo
