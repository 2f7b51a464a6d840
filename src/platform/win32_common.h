// Shared by the Win32 files of the platform layer: windows.h with the usual
// trimming, and UTF-8 to UTF-16 for names and paths.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"
#include "platform/wine_version.h"

#include <algorithm>
#include <string>

namespace tarvo {

// Maps `size` bytes of an open file mapping for reading and writing; on
// failure the handle is closed and the result holds nothing.
inline PlatformMapping mapAllAccess(HANDLE handle, std::size_t size)
{
    PlatformMapping mapping;
    void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) {
        CloseHandle(handle);
        return mapping;
    }
    mapping.handle = reinterpret_cast<std::intptr_t>(handle);
    mapping.view = view;
    mapping.size = size;
    return mapping;
}

// UTF-16 text for the W functions. The launcher is also built as a winelib
// program (with its wake-up relay), compiled with a 2-byte wchar_t against a
// C++ library whose std::wstring is built for 4 bytes: there the text is held
// as char16_t, and `wide` hands it over as WCHAR either way.
#ifdef __WINE__
using WideText = std::u16string;
#else
using WideText = std::wstring;
#endif

inline const WCHAR* wide(const WideText& text)
{
    return reinterpret_cast<const WCHAR*>(text.c_str());
}

inline WCHAR* wide(WideText& text)
{
    return reinterpret_cast<WCHAR*>(text.data());
}

// The UTF-16 form of a UTF-8 text; empty when it does not convert.
inline WideText wideOf(const std::string& utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return {};
    WideText text(static_cast<std::size_t>(length), 0);
    if (MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide(text), length) <= 0)
        return {};
    text.resize(static_cast<std::size_t>(length - 1));
    return text;
}

// Quotes one argument so that the child's CommandLineToArgvW (and the C
// runtime) gives back exactly these characters: backslashes double only
// where they precede a quote.
inline void appendQuoted(WideText& commandLine, const WideText& argument)
{
    using Unit = WideText::value_type;
    const auto needsQuotes = [](Unit c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"'; };
    if (!commandLine.empty())
        commandLine.push_back(Unit(' '));
    if (!argument.empty() && std::none_of(argument.begin(), argument.end(), needsQuotes)) {
        commandLine += argument;
        return;
    }
    commandLine.push_back(Unit('"'));
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == Unit('\\')) {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            commandLine.append(backslashes * 2, Unit('\\'));
            break;
        }
        if (argument[i] == Unit('"')) {
            commandLine.append(backslashes * 2 + 1, Unit('\\'));
            commandLine.push_back(Unit('"'));
        } else {
            commandLine.append(backslashes, Unit('\\'));
            commandLine.push_back(argument[i]);
        }
    }
    commandLine.push_back(Unit('"'));
}

// Wine's version, as its ntdll gives it; null on Windows itself, whose
// ntdll has no wine_get_version.
inline const char* wineVersion()
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr)
        return nullptr;
    using VersionCall = const char*(CDECL*)();  // ms_abi in a winelib build too
    const auto version = reinterpret_cast<VersionCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    return version != nullptr ? version() : nullptr;
}

// A system call that neither Linux nor Wine has, made straight from this
// code: the Linux kernel answers -ENOSYS (-38); a Wine that traps raw
// system calls from Windows code takes it for NT service 0xfff, which no
// table holds, and answers STATUS_INVALID_SYSTEM_SERVICE. Harmless either
// way, and only the kernel's answer is -38. (A trapping Wine returns as a
// Windows call does, so every register a call may change is given up.)
[[gnu::noinline]] inline bool rawSystemCallsReachLinux()
{
    std::int64_t result = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(std::int64_t{0xfff})
                 : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
                   "xmm5", "memory", "cc");
    return result == -38;
}

// Whether a Windows program here waits on the host's futex on a block's
// words itself (see chooseHostFutex in wine_version.h): TARVO_WINE_FUTEX
// forces it on (1) or off (0); otherwise Wine's version and then the
// harmless probe decide. Never on Windows itself, where no probe is made.
inline bool hostFutexFromWindowsCode()
{
    char setting[8] = {};
    const DWORD length = GetEnvironmentVariableA("TARVO_WINE_FUTEX", setting, sizeof setting);
    const char* version = wineVersion();
    if (version == nullptr)
        return false;
    return chooseHostFutex(length > 0 && length < sizeof setting ? setting : nullptr, version, rawSystemCallsReachLinux);
}

// A block's wake-up events come as a pair or not at all: a lone one (the
// other could not be made or opened) is closed, and the engine is served as
// one that made none.
inline WakeEvents wakeEventPair(HANDLE toBridge, HANDLE toEngine)
{
    WakeEvents events;
    if (toBridge != nullptr && toEngine != nullptr) {
        events.toBridge = reinterpret_cast<std::intptr_t>(toBridge);
        events.toEngine = reinterpret_cast<std::intptr_t>(toEngine);
        return events;
    }
    if (toBridge != nullptr)
        CloseHandle(toBridge);
    if (toEngine != nullptr)
        CloseHandle(toEngine);
    return events;
}

}  // namespace tarvo

#endif  // _WIN32
