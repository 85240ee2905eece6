/*
 * Makes a randomly named folder, serves files by paths relative to it, and deletes the whole tree
 * at the end.
 */
#include "TempDir.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TempDir::TempDir()
{
    // create_directory fails on a name that exists, so the folder is ours alone, as with mkdtemp
    // (which Windows lacks).
    std::random_device seed;
    std::mt19937_64 random((std::uint64_t(seed()) << 32) ^ seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string name = "mvtest-";
        // The subtraction leaves out the terminating null, so the index runs from 0 to 35.
        for (int i = 0; i < 6; ++i)
            name += kChars[random() % (sizeof kChars - 1)];
        // False means the name is taken and another is tried; other errors throw at once instead
        // of using up the attempts.
        if (std::filesystem::create_directory(base / name)) {
            m_path = base / name;
            std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, std::string_view bytes) const
{
    const auto file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

// A file that cannot be opened reads as an empty string; exists() tells a missing file from an
// empty one.
std::string TempDir::read(const std::string& relative) const
{
    std::ifstream in(m_path / relative, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::exists(const std::string& relative) const
{
    return std::filesystem::exists(m_path / relative);
}
