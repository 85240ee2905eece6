/*
 * Finds the running executable's folder through /proc/self/exe and returns it ending in a slash.
 */
#include "AppPath.h"

#include <filesystem>
#include <system_error>

namespace upd {

std::string folderOf(const std::string& executablePath)
{
    std::string folder = std::filesystem::path(executablePath).parent_path().string();
    if (folder.empty())
        return "./";
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

std::string appPath()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The "/x" is a dummy leaf for folderOf to strip, leaving the current folder.
    return folderOf(ec ? std::filesystem::current_path().string() + "/x" : exe.string());
}

} // namespace upd
