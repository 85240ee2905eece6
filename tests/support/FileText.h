#pragma once

#include <filesystem>
#include <string>

// The whole of a file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Writes `bytes` as the whole of the file, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& bytes);
