// The Windows form of ProgramTree.cpp. Every open below the program folder is relative to an open
// folder handle (NtCreateFile with a root directory) and opens a reparse point as itself, so a
// symbolic link or junction planted below the folder is refused rather than followed.
#include "PathText.h"
#include "ProgramTree.h"
#include "UpdateFiles.h"
#include "WinFile.h"

#include <set>

namespace upd {
namespace {

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
// Kept in the update folder: the byte-range lock on it is what flock on the folder is on POSIX.
constexpr std::string_view kLockName = ".update-lock";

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

void sweepFolder(HANDLE dir)
{
    // A folder handle lists its entries through GetFileInformationByHandleEx, no path needed.
    alignas(8) unsigned char buffer[64 * 1024];
    const DWORD self = GetCurrentProcessId();
    std::vector<std::string> stale;
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(dir, cls, buffer, sizeof buffer)) {
        cls = FileIdBothDirectoryInfo;
        for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);;) {
            const std::string name = win::utf8(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
            ProcessId pid = 0;
            if (!(e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
                && safefile::isTempName(name, &pid) && pid != self)
                stale.push_back(name);
            if (e->NextEntryOffset == 0)
                break;
            e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset);
        }
    }
    for (const auto& name : stale)
        win::removeFileAt(dir, name);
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
    std::string update(files::kUpdateFolder);
    while (!update.empty() && update.back() == '/')
        update.pop_back();
    m_update = openFolder(m_root.get(), update, update, false);
    // Windows has no lock on folders: an exclusive byte-range lock on a file of the update folder
    // stands in. It belongs to this handle, so it goes when the tree is closed or the process
    // ends however it ends, as flock does.
    win::RelativeOpen how;
    how.access = GENERIC_READ | GENERIC_WRITE;
    how.disposition = 3; // FILE_OPEN_IF
    how.kind = win::RelativeOpen::Kind::File;
    DWORD err = 0;
    m_lock.reset(win::openAt(m_update.get(), std::string(kLockName), how, err));
    win::Identity id;
    if (m_lock && win::identityOf(m_lock.get(), id) && !id.isReparse()) {
        OVERLAPPED o {};
        m_alone = LockFileEx(m_lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o);
    }
}

ProgramTree::Place ProgramTree::place(Base base, std::string_view relPath, bool create) const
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
        p.dir = openFolder(p.dir.get(), part, p.folder, create);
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

void ProgramTree::sweepStaleTemps(const std::vector<std::string>& relPaths) const
{
    if (!m_alone)
        return;
    std::set<std::string> folders { "" };
    for (const auto& rel : relPaths) {
        try {
            auto parts = partsOf(rel);
            if (parts.empty())
                continue;
            parts.pop_back();
            std::string folder;
            for (const auto& part : parts)
                folder += folder.empty() ? part : "/" + part;
            folders.insert(folder);
        } catch (const FileError&) {
        }
    }
    for (const Base base : { Base::Program, Base::Update }) {
        for (const auto& folder : folders) {
            try {
                sweepFolder(place(base, folder.empty() ? "x" : folder + "/x", false).dir.get());
            } catch (const FileError&) {
            }
        }
    }
}

} // namespace upd
