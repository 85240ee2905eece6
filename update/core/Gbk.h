#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace upd::gbk {

// GBK bytes to UTF-8; nullopt when the bytes are not valid GBK.
std::optional<std::string> toUtf8(std::string_view gbk);
// For display: invalid sequences become U+FFFD.
std::string toUtf8Lossy(std::string_view gbk);
// UTF-8 to GBK; nullopt when a character has no GBK form.
std::optional<std::string> fromUtf8(std::string_view utf8);
// UTF-8 to GBK; a character without a GBK form (or a byte that is not UTF-8) becomes "?".
std::string fromUtf8Lossy(std::string_view utf8);
bool isValid(std::string_view gbk);
// Every "\" becomes "/", except a 0x5C that is the trail byte of a double-byte character.
std::string backslashesToSlashes(std::string_view gbk);

// The character walk every byte scan of GBK text goes by: a lead byte and the byte after it are
// one character, so a trail byte in the ASCII range ("\", "]", a letter) is never taken for one.
// A lead byte at the very end stands alone.
constexpr bool isLeadByte(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

// Bytes of the character that starts at s[i]: 2 or 1.
constexpr std::size_t charWidth(std::string_view s, std::size_t i)
{
    return isLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
}

// Calls f(i) for the offset of each single-byte character of `s`, in order.
template <class F> constexpr void forEachSingleByte(std::string_view s, F&& f)
{
    for (std::size_t i = 0; i < s.size(); i += charWidth(s, i)) {
        if (charWidth(s, i) == 1)
            f(i);
    }
}

} // namespace upd::gbk
