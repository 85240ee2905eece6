#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace upd {

// Paths and UTF-8 text, converted as UTF-8 on every platform. std::filesystem::path(std::string)
// takes the bytes in the native narrow encoding, which on Windows is not UTF-8.
inline std::filesystem::path pathOf(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string textOf(const std::filesystem::path& p)
{
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace upd
