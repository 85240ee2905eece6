#include "ProgramTree.h"

#include "UpdateFiles.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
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

// A journal of a few folders per run takes a few hundred bytes; more than this is not ours.
constexpr std::size_t kMaxJournal = 1 << 20;
constexpr std::size_t kTagSize = 16;

// Removes the regular files in `dirFd` that have the temporary form and one of `tags`; false
// when one of them could not be removed.
bool sweepFolder(int dirFd, const std::set<std::string>& tags)
{
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> ours;
    std::string tag;
    while (const dirent* e = ::readdir(dir.get())) {
        if (safefile::isTempName(e->d_name, &tag) && tags.count(tag))
            ours.emplace_back(e->d_name);
    }
    bool all = true;
    for (const auto& name : ours) {
        struct stat st
        {
        };
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && ::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
            all = false;
    }
    return all;
}

} // namespace

ProgramTree::ProgramTree(const std::filesystem::path& appPath)
{
    const int root = ::open(appPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        throw FileError(FileFault::Missing, withErrno("cannot open the program folder", errno));
    m_root.reset(root);
    m_update = openFolder(m_root.get(), updateFolderName(), updateFolderName(), false);
    // Held while the tree is open and let go when the process ends however it ends.
    if (::flock(m_update.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw FileError(FileFault::Busy, "another update run holds the update folder");
        throw FileError(FileFault::CannotWrite, withErrno("cannot lock the update folder", errno));
    }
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

// The journal holds one record per run and folder: the run's tag, a space, the folder's path from
// the program folder, a zero byte. Written, not flushed: a process killed keeps what it wrote, and
// a record lost to a power cut only leaves a temporary file in place.
void ProgramTree::noteFolder(const std::string& fromRoot) const
{
    if (m_noted.count(fromRoot))
        return;
    if (!m_journal) {
        const std::string leaf = journalLeaf();
        const int fd = ::openat(
            m_update.get(), leaf.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        struct stat st
        {
        };
        UniqueFd journal(fd);
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw FileError(
                FileFault::CannotWrite, withErrno("cannot open " + std::string(files::kTempJournal), errno));
        m_journal = std::move(journal);
    }
    const std::string record = safefile::tempTag() + " " + fromRoot + '\0';
    if (!safefile::writeAll(m_journal.get(), record.data(), record.size()))
        throw FileError(FileFault::CannotWrite, withErrno("cannot write " + std::string(files::kTempJournal), errno));
    m_noted.insert(fromRoot);
}

void ProgramTree::sweepTemporaries() const
{
    const std::string leaf = journalLeaf();
    const int fd = ::openat(m_update.get(), leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return; // no run has written anything yet
    const UniqueFd journal(fd);
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::string text(std::min<std::size_t>(std::size_t(st.st_size), kMaxJournal), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    if (n < 0)
        return;
    text.resize(std::size_t(n));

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

    std::string kept; // the records of folders that could not be swept, for the next run
    for (const auto& [folder, tags] : tagsOf) {
        bool swept = false;
        try {
            swept = sweepFolder(place(Base::Program, folder.empty() ? "x" : folder + "/x", false).dir.get(), tags);
        } catch (const FileError& e) {
            // a folder that is gone holds nothing of ours; one that cannot be opened is tried again
            swept = e.fault() == FileFault::Missing || e.fault() == FileFault::NotAFolder
                || e.fault() == FileFault::SymlinkedFolder;
        }
        if (!swept) {
            for (const auto& tag : tags)
                kept += tag + " " + folder + '\0';
        }
    }
    if (::ftruncate(fd, 0) == 0 && !kept.empty())
        safefile::writeAll(fd, kept.data(), kept.size());
}

} // namespace upd
