#pragma once

#include <filesystem>

// Writes to `patch` the zstd patch that makes `target` from `reference`: with the zstd program's
// --patch-from where it can run, else with libzstd the same way (a reference prefix and long
// matching). True on success.
bool makeZstdPatch(
    const std::filesystem::path& reference, const std::filesystem::path& target, const std::filesystem::path& patch);
