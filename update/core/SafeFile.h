#pragma once

#include <filesystem>
#include <string_view>

namespace upd::safefile {

// Each of these writes a temporary file in the target's folder, flushes it and renames it
// over the target, so the target is always whole: old or new. When the target exists its
// permission bits are kept. They return false (and leave the target as it was) on failure.
bool copy(const std::filesystem::path& from, const std::filesystem::path& to);
bool write(const std::filesystem::path& to, std::string_view bytes);
// A temporary name beside `target`, unique to this process.
std::filesystem::path tempBeside(const std::filesystem::path& target);

} // namespace upd::safefile
