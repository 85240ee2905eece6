#pragma once

#include "SafeFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The few file operations that the shared code needs and each platform does its own way.
namespace upd::native {

enum class Opened {
    Ok,
    Missing, // no such file, or a folder on the way is missing
    WayNotFolder, // a part of the way is a file
    Folder, // a folder where the file was expected
    NotRegular, // a link, FIFO or device where the file was expected
    Failed,
};

// What a name in a folder is, looked at as itself: a link (a reparse point on Windows) is never
// followed.
enum class Kind {
    Missing,
    Regular,
    Folder,
    Link,
    Other, // a FIFO, device or socket
};

// Which file it is: device and inode on POSIX; volume serial and file index on Windows, where
// mingw's st_ino is always 0.
struct FileId
{
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};

struct FileInfo
{
    Kind kind = Kind::Missing;
    FileId id;
    std::uint64_t size = 0;
    FileMode mode = 0; // the permission bits; 0 on Windows
    std::uint64_t links = 0; // how many names the file has; 0 where not known (Windows)
    std::int64_t changed = 0; // its last change of bytes or status, ns since 1970; 0: not known (Windows)
};

// Whether `now` is the regular file `then` was, untouched since: same file, size and last change.
inline bool unchangedSince(const FileInfo& then, const FileInfo& now)
{
    return then.kind == Kind::Regular && now.kind == Kind::Regular && then.changed != 0 && then.id == now.id
        && then.size == now.size && then.changed == now.changed;
}

struct PathFile
{
    UniqueFd fd;
    Opened status = Opened::Failed;
    std::string error; // with Failed: why, in English
    FileInfo info; // with Ok: what the open file is, learnt as it was opened
};

// Opens an existing file for reading without ever blocking on a FIFO or device.
PathFile openForReading(const std::filesystem::path& file);
// Opens the regular file `name` in the open folder `dir` for reading, as itself (never through a
// link) and without blocking on a FIFO or device.
PathFile openRegularAt(NativeHandle dir, const std::string& name);
// Opens a folder named by a path (reached however the path leads).
UniqueFd openFolderPath(const std::filesystem::path& folder, std::string* error = nullptr);

// At most `size` bytes from the current position: the count, 0 at the end, -1 on failure.
long long readSome(NativeHandle fd, void* data, std::size_t size);
// The size of an open regular file; nullopt for anything else or when it cannot be told.
std::optional<std::uint64_t> regularSize(NativeHandle fd);
// The text of the last failure of the calls above, on this thread.
std::string lastErrorText();

// Reads an open file at offsets while another thread writes it. The handle's own position is left
// alone: on POSIX that is pread; Windows reads at an offset move the position, so there the
// reader opens a handle of its own.
class OffsetReader
{
public:
    explicit OffsetReader(NativeHandle fd); // `fd` must outlive it
    bool ok() const;
    long long read(void* data, std::size_t size, std::uint64_t at);

private:
    NativeHandle m_fd;
    UniqueFd m_own;
};

// Of an open file or folder; nullopt when it cannot be told (lastErrorText() says why).
std::optional<FileInfo> infoOf(NativeHandle fd);
// Of `name` in the open folder `dir`; Kind::Missing when there is none, nullopt when it cannot be
// told.
std::optional<FileInfo> infoAt(NativeHandle dir, const std::string& name);

// A second handle of the same open file or folder; empty on failure.
UniqueFd duplicate(NativeHandle fd);

enum class FolderOpened {
    Ok,
    Missing,
    NotFolder, // a file where the folder was expected
    Link, // a link or junction, refused
    CannotCreate,
    Failed,
};
struct OpenedFolder
{
    UniqueFd fd;
    FolderOpened status = FolderOpened::Failed;
    std::string error; // with CannotCreate and Failed
};
// Opens `name` in `dir` as a folder by a relative open that never goes through a link; with
// `create`, makes it first when it is missing.
OpenedFolder openFolderAt(NativeHandle dir, const std::string& name, bool create);
// Opens `name` in `dir` for reading and writing as itself, never through a link; with `create`,
// makes it when it is missing. Empty unless it is a regular file. Writes to it go to its end
// through appendAll().
UniqueFd openRecordAt(NativeHandle dir, const std::string& name, bool create);
// Writes all of `size` bytes at the end of a file opened by openRecordAt().
bool appendAll(NativeHandle fd, const char* data, std::size_t size);
// The names in an open folder, "." and ".." left out; nullopt when it cannot be read.
std::optional<std::vector<std::string>> namesIn(NativeHandle dir);

enum class Locked { Ok, Busy, Failed };
// Takes the lock that one process at a time holds on the open folder `dir`, let go when `holder`
// closes or the process ends however it ends. POSIX locks the folder itself (`holder` stays
// empty: `dir` holds it); Windows has no lock on folders, so it locks a byte of the file `leaf`
// in it, made when missing, which `holder` keeps open.
Locked lockFolder(NativeHandle dir, const std::string& leaf, UniqueFd& holder, std::string& error);

// Renames `from` to `to` in `dir`, the entry itself and not what a link points to; without
// `replace`, fails when `to` exists. A running program may be renamed on Windows, not replaced.
bool renameAt(NativeHandle dir, const std::string& from, const std::string& to, bool replace);
// Makes `to` a second name of the regular file `from` in `dir`; false where that cannot be done
// (no hard links on the file system, a file held open without delete sharing on Windows).
bool linkAt(NativeHandle dir, const std::string& from, const std::string& to);

// Makes `name` in `dir` afresh for reading and writing, never taking over an existing entry and
// never through a link. `exists` tells a name already taken from other failures.
UniqueFd createNewAt(NativeHandle dir, const std::string& name, FileMode mode, bool& exists);
// Opens the regular file `name` in `dir` for reading and writing, as itself and without blocking;
// empty when there is none.
UniqueFd openWritableAt(NativeHandle dir, const std::string& name);

// Gives an open file the permission bits `mode`; Windows keeps none.
bool setMode(NativeHandle fd, FileMode mode);
// The bits that a new file made by this process would lose; 0 on Windows.
FileMode creationMask();
// Makes an open file's bytes durable.
bool flushFile(NativeHandle fd);
// Makes durable what was written on the file system of the open folder `dir`, in one call where
// the system has one (syncfs); Windows has none for users, and each temporary file is flushed when
// it is closed instead.
bool flushFileSystem(NativeHandle dir);
// Makes the names in an open folder durable; NTFS journals names, so Windows does nothing.
void flushFolder(NativeHandle dir);

// Gives `temp` the permission bits of the regular file `leaf` in `dir`, if there is one. Windows
// keeps none.
void keepModeOf(NativeHandle dir, const std::string& leaf, NativeHandle temp);
// Whether the system starts `file` as a program of its own.
bool isExecutable(const std::filesystem::path& file);

} // namespace upd::native
