#pragma once

#include "SafeFile.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace upd {
namespace native {
struct FileInfo;
}

// The program folder, opened once, and the folders and files below it, opened one part at a time
// and never through a symbolic link: whatever the links below it, nothing is read or written
// outside it. Only one tree of a program folder is open at a time, in any process: it holds the
// update folder's lock. Failures throw FileError with the reason.
//
// Temporary files are found again by a journal in the update folder rather than by their names
// alone: before a folder is handed out for writing, it is entered there with this process's tag
// (safefile::tempTag()), so that what a killed run left is removed by the next one, and a file of
// anyone else's is never touched, whatever its name.
class ProgramTree
{
public:
    // Opens the program folder itself (reached however its path leads) and its "update" folder,
    // which is never created: without it nothing below it can be opened. Throws FileError(Busy)
    // when another tree holds the lock.
    explicit ProgramTree(const std::filesystem::path& appPath);

    // An open folder and the name of a file in it.
    struct Place
    {
        UniqueFd dir;
        std::string leaf;
        std::string folder; // the folder's path relative to its base ("" for the base itself)
    };
    enum class Base { Program, Update };
    // The folder that holds `relPath` ("/" separated, relative, no ".."), opened below the base.
    // With `forWriting`, missing folders on the way are made and the folder is entered in the
    // journal before it is returned: temporary files may be made in it only then.
    Place place(Base base, std::string_view relPath, bool forWriting) const;

    // Folders that place() opened, kept open for the next names in them (a batch of names), so
    // that each is opened once. What is in it stays the folder it was when it was opened.
    class Folders
    {
    public:
        std::size_t size() const { return m_open.size(); }
        void clear() { m_open.clear(); }

    private:
        friend class ProgramTree;
        std::map<std::pair<Base, std::string>, UniqueFd> m_open;
    };
    // An open folder kept in a Folders (borrowed from it), and the name of a file in it.
    struct KeptPlace
    {
        NativeHandle dir = kNoHandle;
        std::string leaf;
    };
    // As place(), the folder taken from `folders` when it was opened before, else opened and kept
    // there.
    KeptPlace place(Base base, std::string_view relPath, bool forWriting, Folders& folders) const;

    // Opens an existing regular file as itself (never through a link), without blocking on a FIFO
    // or device. `info`, when given, hears what the open file is.
    static UniqueFd openRegular(NativeHandle dirFd, const std::string& leaf, native::FileInfo* info = nullptr);
    // Removes the temporary files that the runs named in the journal left in their folders, and
    // empties it. No other run can be writing them: this one holds the lock. The files of `keep`
    // (paths from the program folder) stay, and so do their folders' records for a later sweep.
    void sweepTemporaries(const std::set<std::string>& keep = {}) const;

private:
    void noteFolder(const std::string& fromRoot) const;

    UniqueFd m_root;
    UniqueFd m_update;
    // Opened for appending at the first folder entered; on Windows with the tree, as the lock.
    mutable UniqueFd m_journal;
    mutable std::set<std::string> m_noted; // folders entered in the journal by this tree
};

} // namespace upd
