#pragma once

#include "ServerList.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace publish {

// A patch from `base` to `target` (zstd, the base as its prefix, long-distance matching), or
// nullopt when either file is beyond the patch window. Throws Failure when a file cannot be read.
std::optional<std::string> makePatch(const std::filesystem::path& base, const std::filesystem::path& target);

// Kept only when it saves at least this share of the file: a patch nearly as large as the file
// costs the updater a hash of the installed file and a second request for little.
inline constexpr double kPatchAtMost = 0.75;

} // namespace publish
