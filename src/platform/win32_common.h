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

// The UTF-16 form of a UTF-8 text; empty when it does not convert.
inline std::wstring wideOf(const std::string& utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length) <= 0)
        return {};
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// Quotes one argument so that the child's CommandLineToArgvW (and the C
// runtime) gives back exactly these characters: backslashes double only
// where they precede a quote.
inline void appendQuoted(std::wstring& commandLine, const std::wstring& argument)
{
    if (!commandLine.empty())
        commandLine.push_back(L' ');
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine.push_back(L'"');
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            commandLine.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            commandLine.append(backslashes * 2 + 1, L'\\');
            commandLine.push_back(L'"');
        } else {
            commandLine.append(backslashes, L'\\');
            commandLine.push_back(argument[i]);
        }
    }
    commandLine.push_back(L'"');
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
