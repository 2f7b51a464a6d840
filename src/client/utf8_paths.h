// Paths as UTF-8 text both ways, whatever the narrow code page of the
// system, and an environment variable as text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvo::client {

inline std::filesystem::path pathOfUtf8(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8Of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The variable's value; empty when it is not set.
inline std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace tarvo::client
