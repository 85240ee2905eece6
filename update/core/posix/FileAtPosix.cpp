// The POSIX forms of the relative file operations in NativeFile.h.
#include "AutoRelease.h"
#include "NativeFile.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd::native {
namespace {

FileInfo infoFrom(const struct stat& st)
{
    FileInfo info;
    info.kind = S_ISREG(st.st_mode) ? Kind::Regular
        : S_ISDIR(st.st_mode)       ? Kind::Folder
        : S_ISLNK(st.st_mode)       ? Kind::Link
                                    : Kind::Other;
    info.id = { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
    info.size = std::uint64_t(st.st_size);
    // Permission bits with setuid, setgid and sticky; the file type bits are dropped, as kind
    // holds them.
    info.mode = st.st_mode & 07777;
    info.links = std::uint64_t(st.st_nlink);
    // Nanoseconds of ctime, which moves on a chmod or a new link as well as on a write.
    info.changed = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return info;
}

} // namespace

std::optional<FileInfo> infoOf(NativeHandle fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return infoFrom(st);
}

// A link is described itself, not its target. A missing name is an answer, not an error: it gives
// a default FileInfo, and nullopt is left for other failures.
std::optional<FileInfo> infoAt(NativeHandle dir, const std::string& name)
{
    struct stat st
    {
    };
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::optional<FileInfo>(FileInfo {}) : std::nullopt;
    return infoFrom(st);
}

PathFile openRegularAt(NativeHandle dir, const std::string& name)
{
    PathFile out;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW makes a link
    // fail with ELOOP, reported below as NotRegular.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.status = errno == ELOOP ? Opened::NotRegular : errno == ENOENT ? Opened::Missing : Opened::Failed;
        out.error = lastErrorText();
        return out;
    }
    out.fd.reset(fd);
    struct stat st
    {
    };
    // O_NONBLOCK stays: it has no effect on a regular file (open(2)), as on the journal's record.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.fd.reset();
        out.status = Opened::NotRegular;
        return out;
    }
    out.info = infoFrom(st);
    out.status = Opened::Ok;
    return out;
}

// The copy shares its open file description with the original, so the read position and any flock
// are common to both.
UniqueFd duplicate(NativeHandle fd)
{
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

OpenedFolder openFolderAt(NativeHandle dir, const std::string& name, bool create)
{
    OpenedFolder out;
    // The second attempt only opens what the first one created. EEXIST from mkdirat means that
    // another process made the name in between, so it is opened like any other.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            out.fd.reset(fd);
            out.status = FolderOpened::Ok;
            return out;
        }
        const int err = errno;
        if (err == ENOENT && create && attempt == 0) {
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
                out.status = FolderOpened::CannotCreate;
                out.error = lastErrorText();
                return out;
            }
            continue;
        }
        // Why it is no folder: O_NOFOLLOW and O_DIRECTORY do not tell a link from a file.
        const auto info = infoAt(dir, name);
        out.status = !info                ? FolderOpened::Failed
            : info->kind == Kind::Link    ? FolderOpened::Link
            : info->kind == Kind::Missing ? FolderOpened::Missing
            : info->kind != Kind::Folder  ? FolderOpened::NotFolder
                                          : FolderOpened::Failed;
        // infoAt may have overwritten errno; the text must tell why the open failed.
        errno = err;
        out.error = lastErrorText();
        return out;
    }
    out.status = FolderOpened::Missing;
    return out;
}

// With O_APPEND each write lands at the current end of the file, wherever earlier reads left the
// position.
UniqueFd openRecordAt(NativeHandle dir, const std::string& name, bool create)
{
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    UniqueFd fd(::openat(dir, name.c_str(), flags, 0644));
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return fd;
}

bool appendAll(NativeHandle fd, const char* data, std::size_t size)
{
    return safefile::writeAll(fd, data, size); // O_APPEND
}

std::optional<std::vector<std::string>> namesIn(NativeHandle dir)
{
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and the
    // caller's handle stays open. The duplicate shares its position with that handle, hence the
    // rewind: without it a second listing would start where the first one ended.
    UniqueFd copy = duplicate(dir);
    if (!copy)
        return std::nullopt;
    AutoRelease<DIR, ::closedir> d(::fdopendir(copy.get()));
    if (!d)
        return std::nullopt;
    copy.release(); // the DIR owns it now
    ::rewinddir(d.get());
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

// The lock sits on the folder itself, so the name and the handle for a lock file go unused. It
// lasts until each descriptor sharing this open is closed, duplicates included, and Busy is
// returned at once instead of waiting.
Locked lockFolder(NativeHandle dir, const std::string&, UniqueFd&, std::string& error)
{
    if (::flock(dir, LOCK_EX | LOCK_NB) == 0)
        return Locked::Ok;
    if (errno == EWOULDBLOCK)
        return Locked::Busy;
    error = lastErrorText();
    return Locked::Failed;
}

// Without `replace` the kernel checks and renames in one step, so an existing `to` makes the call
// fail and is left untouched.
bool renameAt(NativeHandle dir, const std::string& from, const std::string& to, bool replace)
{
    return ::renameat2(dir, from.c_str(), dir, to.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0;
}

// Fails when `to` exists; a link given as `from` is not followed.
bool linkAt(NativeHandle dir, const std::string& from, const std::string& to)
{
    return ::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0;
}

// O_EXCL guarantees that the file is new. `exists` tells a taken name from other failures, so a
// caller can try another one; the umask still narrows `mode`.
UniqueFd createNewAt(NativeHandle dir, const std::string& name, FileMode mode, bool& exists)
{
    int fd;
    do
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    exists = fd < 0 && errno == EEXIST;
    return UniqueFd(fd);
}

// Existing content is kept, as nothing truncates it here.
UniqueFd openWritableAt(NativeHandle dir, const std::string& name)
{
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return {};
    struct stat st
    {
    };
    // The flags are read first so that only O_NONBLOCK is cleared, once the file is known to be
    // regular.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || flags < 0
        || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return fd;
}

// Unlike the mode given at creation, this one is not narrowed by the umask.
bool setMode(NativeHandle fd, FileMode mode)
{
    return ::fchmod(fd, mode) == 0;
}

FileMode creationMask()
{
    // The mask can only be read by setting it, so it is zero for a moment, for the whole process:
    // no other thread may create files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool flushFile(NativeHandle fd)
{
    return ::fsync(fd) == 0;
}

// Writes out the whole file system that holds `dir`, so one call covers many files.
bool flushFileSystem(NativeHandle dir)
{
    return ::syncfs(dir) == 0;
}

// Makes new and renamed entries in the folder durable, which flushing the files alone does not
// promise; a failure is not reported.
void flushFolder(NativeHandle dir)
{
    ::fsync(dir);
}

} // namespace upd::native
