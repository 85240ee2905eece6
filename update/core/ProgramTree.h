#pragma once

#include "SafeFile.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

// The program folder, opened once, and the folders and files below it, opened one part at a time
// and never through a symbolic link: whatever the links below it, nothing is read or written
// outside it. Failures throw FileError with the reason.
class ProgramTree
{
public:
    // Opens the program folder itself (reached however its path leads) and its "update" folder,
    // which is never created: without it nothing below it can be opened.
    explicit ProgramTree(const std::filesystem::path& appPath);

    NativeHandle rootFd() const { return m_root.get(); }

    // An open folder and the name of a file in it.
    struct Place
    {
        UniqueFd dir;
        std::string leaf;
        std::string folder; // the folder's path relative to its base ("" for the base itself)
    };
    enum class Base { Program, Update };
    // The folder that holds `relPath` ("/" separated, relative, no ".."), opened below the base;
    // with `create`, missing folders on the way are made.
    Place place(Base base, std::string_view relPath, bool create) const;
    // Opens an existing regular file without blocking on a FIFO or device, then clears O_NONBLOCK.
    static UniqueFd openRegular(NativeHandle dirFd, const std::string& leaf);
    // Removes temporary files left by earlier runs (ours, by their names' form) in the base
    // folders and in the existing folders of `relPaths`, below both bases. Only while no other
    // process has the tree open: then no run but this one can be writing them.
    void sweepStaleTemps(const std::vector<std::string>& relPaths) const;

private:
    UniqueFd m_root;
    UniqueFd m_update;
    UniqueFd m_lock; // where the platform locks a file in the update folder instead of the folder
    bool m_alone = false; // holds the update folder's lock
};

} // namespace upd
