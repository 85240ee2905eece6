// The Windows forms of the relative file operations in NativeFile.h. Every open is relative to an
// open folder handle (NtCreateFile with a root directory) and opens a reparse point as itself, so
// a symbolic link or junction planted below the program folder is seen, never followed.
#include "NativeFile.h"
#include "WinFile.h"

namespace upd::native {
namespace {

constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
// The lock is one byte far past any journal's end, so it never covers what is read or written.
constexpr DWORD kLockOffsetHigh = 0x40000000;

UniqueFd openEntry(HANDLE dir, const std::string& name, DWORD access, win::RelativeOpen::Kind kind, DWORD& err)
{
    win::RelativeOpen how;
    how.access = access;
    how.kind = kind;
    UniqueFd fd(win::openAt(dir, name, how, err));
    if (!fd)
        win::noteError(err);
    return fd;
}

bool isMissing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

} // namespace

std::optional<FileInfo> infoOf(NativeHandle fd);

namespace {

// A regular file as itself, opened for writing with `disposition` (an NT one); empty otherwise.
UniqueFd openReadWrite(HANDLE dir, const std::string& name, DWORD access, DWORD share, DWORD disposition)
{
    win::RelativeOpen how;
    how.access = access;
    how.share = share;
    how.disposition = disposition;
    how.kind = win::RelativeOpen::Kind::File;
    DWORD err = 0;
    UniqueFd fd(win::openAt(dir, name, how, err));
    if (!fd) {
        win::noteError(err);
        return {};
    }
    const auto info = infoOf(fd.get());
    if (!info || info->kind != Kind::Regular)
        return {};
    return fd;
}

} // namespace

std::optional<FileInfo> infoOf(NativeHandle fd)
{
    win::Identity id;
    if (!win::identityOf(fd, id)) {
        win::noteError(GetLastError());
        return std::nullopt;
    }
    FileInfo info;
    info.kind = id.isReparse()              ? Kind::Link
        : id.isFolder()                     ? Kind::Folder
        : GetFileType(fd) != FILE_TYPE_DISK ? Kind::Other
                                            : Kind::Regular;
    info.id = { id.volume, id.index };
    info.size = id.size;
    return info;
}

std::optional<FileInfo> infoAt(NativeHandle dir, const std::string& name)
{
    DWORD err = 0;
    const UniqueFd fd = openEntry(dir, name, 0, win::RelativeOpen::Kind::Any, err);
    if (!fd)
        return isMissing(err) ? std::optional<FileInfo>(FileInfo {}) : std::nullopt;
    return infoOf(fd.get());
}

PathFile openRegularAt(NativeHandle dir, const std::string& name)
{
    // No FIFO can sit in a Windows folder; a device is told by its file type.
    PathFile out;
    DWORD err = 0;
    out.fd = openEntry(dir, name, GENERIC_READ, win::RelativeOpen::Kind::Any, err);
    if (!out.fd) {
        out.status = isMissing(err) ? Opened::Missing : Opened::Failed;
        out.error = win::reasonText(err);
        return out;
    }
    const auto info = infoOf(out.fd.get());
    if (!info || info->kind != Kind::Regular) {
        out.fd.reset();
        out.status = info ? Opened::NotRegular : Opened::Failed;
        out.error = lastErrorText();
        return out;
    }
    out.info = *info;
    out.status = Opened::Ok;
    return out;
}

UniqueFd duplicate(NativeHandle fd)
{
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), fd, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        win::noteError(GetLastError());
        return {};
    }
    return UniqueFd(copy);
}

OpenedFolder openFolderAt(NativeHandle dir, const std::string& name, bool create)
{
    OpenedFolder out;
    win::RelativeOpen how;
    how.access = kFolderAccess;
    how.disposition = create ? 3 : 1; // FILE_OPEN_IF : FILE_OPEN
    how.kind = win::RelativeOpen::Kind::Folder; // what FILE_OPEN_IF makes is a folder
    DWORD err = 0;
    UniqueFd fd(win::openAt(dir, name, how, err));
    if (!fd) {
        win::noteError(err);
        out.status = isMissing(err)  ? FolderOpened::Missing
            : err == ERROR_DIRECTORY ? FolderOpened::NotFolder
            : create                 ? FolderOpened::CannotCreate
                                     : FolderOpened::Failed;
        out.error = win::reasonText(err);
        return out;
    }
    const auto info = infoOf(fd.get());
    if (!info) {
        out.error = lastErrorText();
        return out;
    }
    out.status = info->kind == Kind::Link ? FolderOpened::Link
        : info->kind != Kind::Folder      ? FolderOpened::NotFolder
                                          : FolderOpened::Ok;
    if (out.status == FolderOpened::Ok)
        out.fd = std::move(fd);
    return out;
}

UniqueFd openRecordAt(NativeHandle dir, const std::string& name, bool create)
{
    return openReadWrite(dir, name, GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        create ? 3 : 1); // FILE_OPEN_IF : FILE_OPEN
}

bool appendAll(NativeHandle fd, const char* data, std::size_t size)
{
    LARGE_INTEGER zero {};
    if (!SetFilePointerEx(fd, zero, nullptr, FILE_END)) {
        win::noteError(GetLastError());
        return false;
    }
    return safefile::writeAll(fd, data, size);
}

std::optional<std::vector<std::string>> namesIn(NativeHandle dir)
{
    // A folder handle lists its entries through GetFileInformationByHandleEx, no path needed.
    alignas(8) unsigned char buffer[64 * 1024];
    std::vector<std::string> names;
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(dir, cls, buffer, sizeof buffer)) {
        cls = FileIdBothDirectoryInfo;
        for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer);;) {
            std::string name = win::utf8(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
            if (name != "." && name != "..")
                names.push_back(std::move(name));
            if (e->NextEntryOffset == 0)
                break;
            e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset);
        }
    }
    const DWORD err = GetLastError();
    if (err != ERROR_NO_MORE_FILES) {
        win::noteError(err);
        return std::nullopt;
    }
    return names;
}

Locked lockFolder(NativeHandle dir, const std::string& leaf, UniqueFd& holder, std::string& error)
{
    UniqueFd file = openRecordAt(dir, leaf, true);
    if (!file) {
        error = "cannot open " + leaf + ": " + lastErrorText();
        return Locked::Failed;
    }
    OVERLAPPED at {};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            return Locked::Busy;
        win::noteError(err);
        error = lastErrorText();
        return Locked::Failed;
    }
    holder = std::move(file);
    return Locked::Ok;
}

bool renameAt(NativeHandle dir, const std::string& from, const std::string& to, bool replace)
{
    DWORD err = 0;
    const UniqueFd fd = openEntry(dir, from, DELETE, win::RelativeOpen::Kind::Any, err);
    if (!fd)
        return false;
    if (!win::renameAt(fd.get(), dir, to, replace, err)) {
        win::noteError(err);
        return false;
    }
    return true;
}

bool linkAt(NativeHandle dir, const std::string& from, const std::string& to)
{
    // With DELETE only where the file can be renamed at all: a second name made of a file that
    // someone holds without delete sharing could not be renamed or removed again.
    DWORD err = 0;
    const UniqueFd fd = openEntry(dir, from, GENERIC_READ | DELETE, win::RelativeOpen::Kind::File, err);
    if (!fd)
        return false;
    const auto info = infoOf(fd.get());
    if (!info || info->kind != Kind::Regular)
        return false;
    if (!win::linkAt(fd.get(), dir, to, false, err)) {
        win::noteError(err);
        return false;
    }
    return true;
}

// DELETE: a temporary file is renamed or removed through its own handle, never by its name.
UniqueFd createNewAt(NativeHandle dir, const std::string& name, FileMode, bool& exists)
{
    win::RelativeOpen how;
    how.access = GENERIC_READ | GENERIC_WRITE | DELETE;
    how.share = FILE_SHARE_READ;
    how.disposition = 2; // FILE_CREATE: never an existing file
    how.kind = win::RelativeOpen::Kind::File;
    DWORD err = 0;
    UniqueFd fd(win::openAt(dir, name, how, err));
    exists = !fd && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS);
    if (!fd)
        win::noteError(err);
    return fd;
}

UniqueFd openWritableAt(NativeHandle dir, const std::string& name)
{
    return openReadWrite(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, 1); // FILE_OPEN
}

bool setMode(NativeHandle, FileMode)
{
    return true;
}

FileMode creationMask()
{
    return 0;
}

bool flushFile(NativeHandle fd)
{
    if (FlushFileBuffers(fd))
        return true;
    win::noteError(GetLastError());
    return false;
}

bool flushFileSystem(NativeHandle)
{
    return true;
}

void flushFolder(NativeHandle) { }

} // namespace upd::native
