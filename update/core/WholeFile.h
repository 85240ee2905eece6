#pragma once

// The whole of a small file the updater or the release tool keeps (a list, a signature, a
// record), read in one go.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace upd {

// nullopt when the file cannot be opened or a read fails part way.
inline std::optional<std::string> readWholeFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return ss.str();
}

} // namespace upd
