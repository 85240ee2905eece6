#pragma once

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
bool isValid(std::string_view gbk);
// Every "\" becomes "/", except a 0x5C that is the trail byte of a double-byte character.
std::string backslashesToSlashes(std::string_view gbk);

} // namespace upd::gbk
