#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A fresh folder below the system's temp folder, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // path() as text with a trailing "/", the form the program folder takes.
    std::string str() const { return m_path.string() + "/"; }
    // Writes bytes to a file below the folder, creating its parent folders.
    std::filesystem::path write(const std::string& relative, std::string_view bytes) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::filesystem::path m_path;
};
