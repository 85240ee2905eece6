/*
 * Opens files and folders by path, reads from descriptors and answers questions about files
 * through plain POSIX calls. openForReading sorts its failures into a status with a text, while
 * openFolderPath gives only the text. The read functions leave errno as the failed call set it, so
 * lastErrorText() must be asked before another call changes it.
 */
#include "NativeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upd::native {

PathFile openForReading(const std::filesystem::path& file)
{
    PathFile out;
    int fd;
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; it is taken
    // off again below, so later reads block as usual.
    do
        fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.status = errno == ENOENT ? Opened::Missing : errno == ENOTDIR ? Opened::WayNotFolder : Opened::Failed;
        out.error = std::strerror(errno);
        return out;
    }
    out.fd.reset(fd);
    struct stat st
    {
    };
    // A read-only open succeeds on a folder too, so folders are told apart here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        out.fd.reset();
        out.status = Opened::Folder;
        return out;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.status = Opened::Ok;
    return out;
}

UniqueFd openFolderPath(const std::filesystem::path& folder, std::string* error)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && error)
        *error = std::strerror(errno);
    return fd;
}

long long readSome(NativeHandle fd, void* data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::optional<std::uint64_t> regularSize(NativeHandle fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::uint64_t(st.st_size);
}

std::string lastErrorText()
{
    return std::strerror(errno);
}

OffsetReader::OffsetReader(NativeHandle fd)
    : m_fd(fd)
{
}

bool OffsetReader::ok() const
{
    return m_fd >= 0;
}

long long OffsetReader::read(void* data, std::size_t size, std::uint64_t at)
{
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position alone.
        const ssize_t n = ::pread(m_fd, data, size, off_t(at));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

void keepModeOf(NativeHandle dir, const std::string& leaf, NativeHandle temp)
{
    struct stat st
    {
    };
    // A symbolic link is looked at as itself and so fails S_ISREG, leaving temp's mode as it was.
    // The mask drops the file type bits: 0100755 becomes 0755.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::fchmod(temp, st.st_mode & 07777);
}

bool isExecutable(const std::filesystem::path& file)
{
    return ::access(file.c_str(), X_OK) == 0;
}

} // namespace upd::native
