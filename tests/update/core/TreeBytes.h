#pragma once

// Helpers of the file-handling tests: digests of bytes in memory, bytes that expose a hash fed
// wrongly at a buffer boundary, and the names a folder holds.

#include "FileDigest.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

inline upd::FileDigest digestOf(const std::string& bytes)
{
    upd::DigestBuilder b;
    b.add(bytes.data(), bytes.size());
    return b.finish();
}

// A xorshift stream: no run repeats, so misplaced or doubled chunks change the digest.
inline std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// Every entry below `dir` but folders, as relative names; a link to a folder counts.
inline std::set<std::string> filesBelow(const std::filesystem::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (!e.is_directory() || e.is_symlink())
            out.insert(e.path().lexically_relative(dir).generic_string());
    return out;
}
