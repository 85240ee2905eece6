// The Windows form of ProgramTree.cpp. Every open below the program folder is relative to an open
// folder handle (NtCreateFile with a root directory) and opens a reparse point as itself, so a
// symbolic link or junction planted below the folder is refused rather than followed. The journal
// of temporaries is kept as on POSIX.
#include "PathText.h"
#include "ProgramTree.h"
#include "UpdateFiles.h"
#include "WinFile.h"

#include <map>
#include <set>

namespace upd {
namespace {

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
// A journal of a few folders per run takes a few hundred bytes; more than this is not ours.
constexpr std::size_t kMaxJournal = 1 << 20;
constexpr std::size_t kTagSize = 16;
// The lock is one byte far past any journal's end, so it never covers what is read or written.
constexpr DWORD kLockOffsetHigh = 0x40000000;

UniqueFd duplicate(HANDLE h)
{
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        throw FileError(FileFault::CannotRead, win::errorText("cannot open a folder", GetLastError()));
    return UniqueFd(copy);
}

// Opens `name` below `dir` as a folder, never through a reparse point; with `create`, makes it
// when it is missing.
UniqueFd openFolder(HANDLE dir, const std::string& name, const std::string& shown, bool create)
{
    win::RelativeOpen how;
    how.access = kFolderAccess;
    how.disposition = create ? 3 : 1; // FILE_OPEN_IF : FILE_OPEN
    how.kind = win::RelativeOpen::Kind::Folder; // what FILE_OPEN_IF makes is a folder
    DWORD err = 0;
    UniqueFd fd(win::openAt(dir, name, how, err));
    if (!fd) {
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            throw FileError(FileFault::Missing, "no folder " + shown);
        if (err == ERROR_DIRECTORY)
            throw FileError(FileFault::NotAFolder, shown + " is not a folder");
        throw FileError(FileFault::CannotRead, win::errorText("cannot open folder " + shown, err));
    }
    win::Identity id;
    if (!win::identityOf(fd.get(), id))
        throw FileError(FileFault::CannotRead, win::errorText("cannot open folder " + shown, GetLastError()));
    if (id.isReparse())
        throw FileError(FileFault::SymlinkedFolder, "folder " + shown + " is a symbolic link or junction");
    if (!id.isFolder())
        throw FileError(FileFault::NotAFolder, shown + " is not a folder");
    return fd;
}

std::vector<std::string> partsOf(std::string_view relPath)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relPath.find('/', start);
        const std::string_view part = relPath.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..")
            throw FileError(FileFault::NotAFolder, "a name that leads out of the program folder");
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::string withoutTrailingSlash(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return std::string(path);
}

const std::string& updateFolderName()
{
    static const std::string name = withoutTrailingSlash(files::kUpdateFolder);
    return name;
}

std::string journalLeaf()
{
    return std::string(files::kTempJournal.substr(files::kUpdateFolder.size()));
}

UniqueFd openEntry(HANDLE dir, const std::string& name, DWORD access, DWORD& err)
{
    win::RelativeOpen how;
    how.access = access;
    how.kind = win::RelativeOpen::Kind::File;
    return UniqueFd(win::openAt(dir, name, how, err));
}

// A program moved aside by a run that ended before the new file went in (InstallFilesWin.cpp):
// its name is missing and its backup is a second name of the same file. Put back rather than
// removed, so that the program folder is never left without it. True when it was put back.
bool restoreMovedAside(HANDLE dir, const std::string& temp)
{
    const std::string target = safefile::tempTarget(temp);
    DWORD err = 0;
    if (target.empty() || openEntry(dir, target, 0, err) || err != ERROR_FILE_NOT_FOUND)
        return false;
    const UniqueFd aside = openEntry(dir, temp, DELETE, err);
    const UniqueFd backup = openEntry(dir, target + ".bak", 0, err);
    win::Identity a, b;
    if (!aside || !backup || !win::identityOf(aside.get(), a) || !win::identityOf(backup.get(), b) || !(a == b))
        return false;
    return win::renameAt(aside.get(), dir, target, false, err);
}

// Removes the regular files in `dir` that have the temporary form and one of `tags`; false when
// one of them could not be removed (a program moved aside that still runs, say).
bool sweepFolder(HANDLE dir, const std::set<std::string>& tags, const std::set<std::string>& keep, bool& kept)
{
    // A folder handle lists its entries through GetFileInformationByHandleEx, no path needed.
    alignas(8) unsigned char buffer[64 * 1024];
    std::vector<std::string> ours;
    std::string tag;
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(dir, cls, buffer, sizeof buffer)) {
        cls = FileIdBothDirectoryInfo;
        for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);;) {
            const std::string name = win::utf8(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
            if (safefile::isTempName(name, &tag) && tags.count(tag)) {
                if (keep.count(name))
                    kept = true;
                else if (!(e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
                    ours.push_back(name);
            }
            if (e->NextEntryOffset == 0)
                break;
            e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset);
        }
    }
    bool all = true;
    for (const auto& name : ours) {
        if (!restoreMovedAside(dir, name) && !win::removeFileAt(dir, name))
            all = false;
    }
    return all;
}

} // namespace

ProgramTree::ProgramTree(const std::filesystem::path& appPath)
{
    HANDLE root = CreateFileW(appPath.c_str(), kFolderAccess | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
        nullptr);
    if (root == INVALID_HANDLE_VALUE)
        throw FileError(FileFault::Missing, win::errorText("cannot open the program folder", GetLastError()));
    m_root.reset(root);
    m_update = openFolder(m_root.get(), updateFolderName(), updateFolderName(), false);
    // Windows has no lock on folders: the journal is opened with the tree and an exclusive
    // byte-range lock on it stands in for flock. It belongs to this handle, so it goes when the
    // tree is closed or the process ends however it ends.
    win::RelativeOpen how;
    how.access = GENERIC_READ | GENERIC_WRITE;
    how.disposition = 3; // FILE_OPEN_IF
    how.kind = win::RelativeOpen::Kind::File;
    DWORD err = 0;
    UniqueFd journal(win::openAt(m_update.get(), journalLeaf(), how, err));
    win::Identity id;
    if (!journal || !win::identityOf(journal.get(), id) || id.isReparse())
        throw FileError(FileFault::CannotWrite,
            win::errorText("cannot open " + std::string(files::kTempJournal), journal ? ERROR_CANT_ACCESS_FILE : err));
    OVERLAPPED at {};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(journal.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            throw FileError(FileFault::Busy, "another update run holds the update folder");
        throw FileError(FileFault::CannotWrite, win::errorText("cannot lock the update folder", err));
    }
    m_journal = std::move(journal);
}

ProgramTree::Place ProgramTree::place(Base base, std::string_view relPath, bool forWriting) const
{
    std::vector<std::string> parts = partsOf(relPath);
    if (parts.empty())
        throw FileError(FileFault::NotRegularFile, "an empty name");
    Place p;
    p.leaf = std::move(parts.back());
    parts.pop_back();
    p.dir = duplicate(base == Base::Program ? m_root.get() : m_update.get());
    for (const auto& part : parts) {
        p.folder += p.folder.empty() ? part : "/" + part;
        p.dir = openFolder(p.dir.get(), part, p.folder, forWriting);
    }
    if (forWriting) {
        if (base == Base::Program)
            noteFolder(p.folder);
        else
            noteFolder(p.folder.empty() ? updateFolderName() : updateFolderName() + "/" + p.folder);
    }
    return p;
}

UniqueFd ProgramTree::openRegular(NativeHandle dirFd, const std::string& leaf)
{
    win::RelativeOpen how;
    how.access = GENERIC_READ;
    how.kind = win::RelativeOpen::Kind::Any;
    DWORD err = 0;
    UniqueFd file(win::openAt(dirFd, leaf, how, err));
    if (!file) {
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            throw FileError(FileFault::Missing, "no file " + leaf);
        throw FileError(FileFault::CannotRead, win::errorText("cannot read " + leaf, err));
    }
    win::Identity id;
    if (!win::identityOf(file.get(), id))
        throw FileError(FileFault::CannotRead, win::errorText("cannot read " + leaf, GetLastError()));
    if (id.isFolder() || id.isReparse() || GetFileType(file.get()) != FILE_TYPE_DISK)
        throw FileError(FileFault::NotRegularFile, leaf + " is not a regular file");
    return file;
}

// As on POSIX: one record per run and folder, the run's tag, a space, the folder's path from the
// program folder, a zero byte; written at the journal's end, not flushed.
void ProgramTree::noteFolder(const std::string& fromRoot) const
{
    if (m_noted.count(fromRoot))
        return;
    const std::string record = safefile::tempTag() + " " + fromRoot + '\0';
    LARGE_INTEGER zero {};
    if (!SetFilePointerEx(m_journal.get(), zero, nullptr, FILE_END)
        || !safefile::writeAll(m_journal.get(), record.data(), record.size()))
        throw FileError(
            FileFault::CannotWrite, win::errorText("cannot write " + std::string(files::kTempJournal), GetLastError()));
    m_noted.insert(fromRoot);
}

void ProgramTree::sweepTemporaries(const std::set<std::string>& keep) const
{
    const HANDLE journal = m_journal.get();
    win::Identity id;
    if (!win::identityOf(journal, id))
        return;
    std::string text(std::size_t(std::min<std::uint64_t>(id.size, kMaxJournal)), '\0');
    DWORD got = 0;
    OVERLAPPED from {};
    if (!text.empty() && !ReadFile(journal, text.data(), DWORD(text.size()), &got, &from))
        return;
    text.resize(got);
    std::map<std::string, std::set<std::string>> tagsOf; // folder -> the runs that wrote there
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            break; // cut short by a kill: the folder of that record was not handed out yet
        const std::string_view record(text.data() + start, end - start);
        start = end + 1;
        if (record.size() <= kTagSize || record[kTagSize] != ' ')
            continue;
        tagsOf[std::string(record.substr(kTagSize + 1))].insert(std::string(record.substr(0, kTagSize)));
    }
    std::string records; // of the folders not swept, or holding a file kept, for the next run
    for (const auto& [folder, tags] : tagsOf) {
        bool swept = false, kept = false;
        std::set<std::string> keepHere;
        for (const auto& path : keep) {
            const std::size_t slash = path.rfind('/');
            if ((slash == std::string::npos ? std::string() : path.substr(0, slash)) == folder)
                keepHere.insert(path.substr(slash == std::string::npos ? 0 : slash + 1));
        }
        try {
            swept = sweepFolder(
                place(Base::Program, folder.empty() ? "x" : folder + "/x", false).dir.get(), tags, keepHere, kept);
        } catch (const FileError& e) {
            swept = e.fault() == FileFault::Missing || e.fault() == FileFault::NotAFolder
                || e.fault() == FileFault::SymlinkedFolder;
        }
        if (!swept || kept) {
            for (const auto& tag : tags)
                records += tag + " " + folder + '\0';
        }
    }
    FILE_END_OF_FILE_INFO empty {};
    if (SetFileInformationByHandle(journal, FileEndOfFileInfo, &empty, sizeof empty) && !records.empty()) {
        LARGE_INTEGER zero {};
        if (SetFilePointerEx(journal, zero, nullptr, FILE_BEGIN))
            safefile::writeAll(journal, records.data(), records.size());
    }
}

} // namespace upd
