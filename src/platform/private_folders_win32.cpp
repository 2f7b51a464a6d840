// Folders of this process's own in the system's temporary folder.
#ifdef _WIN32

#include "platform/win32_common.h"

#include <cstdio>

namespace tarvo {

namespace {

// Calls the converter twice: first with no output to learn the byte count, then into a string of
// that size. As `length` is explicit, no terminator is counted; a failed count gives an empty
// string.
std::string utf8OfWide(const WCHAR* text, int length)
{
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

}  // namespace

std::string temporaryFolder()
{
    WCHAR buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // A result above MAX_PATH is the size that would have been needed, with no path in the buffer.
    if (length == 0 || length > MAX_PATH)
        return {};
    std::string folder = utf8OfWide(buffer, static_cast<int>(length));
    // Stopping at three characters keeps the backslash of a drive root: "C:\Temp\" becomes
    // "C:\Temp", but "C:\" stays.
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

std::string makePrivateFolder(const std::string& utf8Prefix)
{
    const std::string base = temporaryFolder();
    if (base.empty())
        return {};
    // A folder made anew (CreateDirectory fails on one that stands), under
    // the user's own temporary folder, which only that user may enter.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        // As 7919 is odd, the last four hex digits differ on each of the 100 attempts, so a retry
        // in the same tick still tries a new name.
        std::snprintf(suffix, sizeof suffix, "%08lx%04x", static_cast<unsigned long>(GetTickCount64() ^ GetCurrentProcessId()),
                      static_cast<unsigned>(attempt * 7919 + GetCurrentThreadId()) & 0xffffu);
        const std::string path = base + "\\" + utf8Prefix + suffix;
        if (CreateDirectoryW(wide(wideOf(path)), nullptr))
            return path;
        // Only a taken name is worth another attempt.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

bool isOwnFolder(const std::string& utf8Path)
{
    const DWORD attributes = GetFileAttributesW(wide(wideOf(utf8Path)));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
           && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace tarvo

#endif
