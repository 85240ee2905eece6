#include "ProgramTree.h"

#include "UpdateFiles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd {
namespace {

std::string withErrno(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

UniqueFd duplicate(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw FileError(FileFault::CannotRead, withErrno("cannot open a folder", errno));
    return UniqueFd(copy);
}

// Why `name` in `dir` could not be opened as a folder.
[[noreturn]] void throwNotAFolder(int dir, const std::string& name, const std::string& shown, int err)
{
    struct stat st
    {
    };
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            throw FileError(FileFault::SymlinkedFolder, "folder " + shown + " is a symbolic link");
        if (!S_ISDIR(st.st_mode))
            throw FileError(FileFault::NotAFolder, shown + " is not a folder");
    } else if (errno == ENOENT) {
        throw FileError(FileFault::Missing, "no folder " + shown);
    }
    throw FileError(FileFault::CannotRead, withErrno("cannot open folder " + shown, err));
}

// Opens `name` below `dir` as a folder, never following a link; with `create`, makes it first
// when it is missing.
UniqueFd openFolder(int dir, const std::string& name, const std::string& shown, bool create)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return UniqueFd(fd);
        const int err = errno;
        if (err != ENOENT || !create || attempt > 0)
            throwNotAFolder(dir, name, shown, err);
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
            throw FileError(FileFault::CannotWrite, withErrno("cannot create folder " + shown, errno));
    }
    throwNotAFolder(dir, name, shown, ENOENT);
}

// The parts of a relative "/" path; empty and "." parts name the same folder and are dropped.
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

struct DirCloser
{
    void operator()(DIR* d) const { ::closedir(d); }
};

void sweepFolder(int dirFd)
{
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    const pid_t self = ::getpid();
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir.get())) {
        pid_t pid = 0;
        if (safefile::isTempName(e->d_name, &pid) && pid != self)
            stale.emplace_back(e->d_name);
    }
    for (const auto& name : stale) {
        struct stat st
        {
        };
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dirFd, name.c_str(), 0);
    }
}

} // namespace

ProgramTree::ProgramTree(const std::filesystem::path& appPath)
{
    const int root = ::open(appPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        throw FileError(FileFault::Missing, withErrno("cannot open the program folder", errno));
    m_root.reset(root);
    std::string update(files::kUpdateFolder);
    while (!update.empty() && update.back() == '/')
        update.pop_back();
    m_update = openFolder(m_root.get(), update, update, false);
    // Held while the tree is open and let go when the process ends however it ends: whoever holds
    // it knows that no other run is writing below the program folder.
    m_alone = ::flock(m_update.get(), LOCK_EX | LOCK_NB) == 0;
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

UniqueFd ProgramTree::openRegular(int dirFd, const std::string& leaf)
{
    // Looked at first, so that no FIFO or device is ever opened; checked again once open.
    struct stat st
    {
    };
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            throw FileError(FileFault::Missing, "no file " + leaf);
        throw FileError(FileFault::CannotRead, withErrno("cannot read " + leaf, errno));
    }
    if (!S_ISREG(st.st_mode))
        throw FileError(FileFault::NotRegularFile, leaf + " is not a regular file");
    const int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            throw FileError(FileFault::NotRegularFile, leaf + " is not a regular file");
        throw FileError(FileFault::CannotRead, withErrno("cannot read " + leaf, errno));
    }
    UniqueFd file(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw FileError(FileFault::NotRegularFile, leaf + " is not a regular file");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw FileError(FileFault::CannotRead, withErrno("cannot read " + leaf, errno));
    return file;
}

void ProgramTree::sweepStaleTemps(const std::vector<std::string>& relPaths) const
{
    // Process numbers come round again soon, so they cannot tell whether a file's maker still
    // runs; the lock can: while it is held here, every other run has ended.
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
                // a folder that is missing or cannot be opened holds nothing of ours to remove
            }
        }
    }
}

} // namespace upd
