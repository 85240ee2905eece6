#include "SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace upd {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace safefile {
namespace {

// In-kernel copies go in steps, so that whoever reads the copy can follow it.
constexpr std::size_t kCopyStep = std::size_t(16) << 20;
constexpr std::size_t kCopyBuffer = 256 * 1024;

UniqueFd openFd(const std::filesystem::path& p, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

std::string errorText(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

bool readWriteCopy(int from, int to, off_t at, const std::function<void(std::uint64_t)>& copied)
{
    const auto buffer = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
        const ssize_t n = ::pread(from, buffer.get(), kCopyBuffer, at);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(to, buffer.get(), std::size_t(n)))
            return false;
        at += n;
        if (copied)
            copied(std::uint64_t(at));
    }
}

// The folder of a path-named target, and the target's name in it.
struct Parent
{
    UniqueFd dir;
    std::string leaf;
};

Parent openParent(const std::filesystem::path& target)
{
    Parent p;
    p.leaf = target.filename().string();
    p.dir = openFd(target.has_parent_path() ? target.parent_path() : ".", O_RDONLY | O_DIRECTORY);
    return p;
}

// The rwx bits of an existing regular target, or nothing.
bool existingMode(int dir, const std::string& leaf, mode_t& mode)
{
    struct stat st
    {
    };
    if (::fstatat(dir, leaf.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return false;
    mode = st.st_mode & 0777;
    return true;
}

// Sets the bits, flushes the data to disk and renames the file over its target.
bool commit(TempFile& tmp, const std::string& leaf, mode_t mode)
{
    try {
        if (::fchmod(tmp.fd(), mode) != 0 || ::fsync(tmp.fd()) != 0)
            return false;
        tmp.close();
        const int dir = tmp.dirFd();
        tmp.renameOver(leaf);
        // make the rename itself durable; the target is already whole either way
        ::fsync(dir);
        return true;
    } catch (const FileError&) {
        return false;
    }
}

} // namespace

std::optional<std::uint64_t> regularSize(NativeHandle fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    return std::uint64_t(st.st_size);
}

int reserve(NativeHandle fd, std::uint64_t size)
{
    return ::posix_fallocate(fd, 0, off_t(size));
}

bool seekTo(NativeHandle fd, std::uint64_t at)
{
    return ::lseek(fd, off_t(at), SEEK_SET) == off_t(at);
}

bool truncateTo(NativeHandle fd, std::uint64_t size)
{
    return ::ftruncate(fd, off_t(size)) == 0;
}

std::optional<std::string> readStart(NativeHandle fd, std::size_t limit)
{
    std::string text(limit, '\0');
    ssize_t n;
    do
        n = ::pread(fd, text.data(), text.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt;
    text.resize(std::size_t(n));
    return text;
}

bool removeFile(NativeHandle dirFd, const std::string& name)
{
    struct stat st
    {
    };
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode) && (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT);
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false; // EFBIG under a file-size limit, ENOSPC, EIO, ...
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool copyContents(int from, int to, const std::function<void(std::uint64_t)>& copied)
{
    if (::ioctl(to, FICLONE, from) == 0) {
        struct stat st
        {
        };
        if (copied && ::fstat(to, &st) == 0)
            copied(std::uint64_t(st.st_size));
        return true;
    }
    off_t in = 0, out = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, kCopyStep, 0);
        if (n == 0)
            return true;
        if (n > 0) {
            if (copied)
                copied(std::uint64_t(out));
            continue;
        }
        if (errno == EINTR)
            continue;
        // Across file systems, or where the kernel cannot copy these files, copy by hand.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ETXTBSY)
            return ::ftruncate(to, in) == 0 && readWriteCopy(from, to, in, copied);
        return false;
    }
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_dir(other.m_dir)
    , m_name(std::move(other.m_name))
{
    other.m_name.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    if (this != &other) {
        discard();
        m_fd = std::move(other.m_fd);
        m_dir = other.m_dir;
        m_name = std::move(other.m_name);
        other.m_name.clear();
    }
    return *this;
}

TempFile::~TempFile()
{
    discard();
}

void TempFile::create(int dirFd, std::string_view targetName, mode_t mode)
{
    discard();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = tempName(targetName);
        const int fd = ::openat(dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            m_fd.reset(fd);
            m_dir = dirFd;
            m_name = std::move(candidate);
            return;
        }
        if (errno != EEXIST && errno != EINTR)
            throw FileError(
                FileFault::CannotWrite, errorText("cannot create a file beside " + std::string(targetName), errno));
    }
    throw FileError(FileFault::CannotWrite, "cannot create a file beside " + std::string(targetName));
}

bool TempFile::adopt(int dirFd, const std::string& name)
{
    discard();
    if (!isTempName(name))
        return false;
    const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    UniqueFd file(fd);
    struct stat st
    {
    };
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    m_fd = std::move(file);
    m_dir = dirFd;
    m_name = name;
    return true;
}

void TempFile::keep()
{
    m_fd.reset();
    m_name.clear();
}

void TempFile::close()
{
    if (!m_fd)
        return;
    // close() can report a late write error, so it is checked rather than left to the destructor
    if (::close(m_fd.release()) != 0)
        throw FileError(FileFault::CannotWrite, errorText("cannot write " + m_name, errno));
}

void TempFile::renameOver(std::string_view targetName)
{
    const std::string target(targetName);
    if (::renameat(m_dir, m_name.c_str(), m_dir, target.c_str()) != 0)
        throw FileError(FileFault::CannotWrite, errorText("cannot replace " + target, errno));
    m_name.clear();
    m_fd.reset();
}

void TempFile::discard()
{
    m_fd.reset();
    if (!m_name.empty())
        ::unlinkat(m_dir, m_name.c_str(), 0);
    m_name.clear();
}

bool writeAt(int dirFd, const std::string& leaf, std::string_view bytes)
{
    try {
        mode_t mode = 0644;
        existingMode(dirFd, leaf, mode);
        TempFile tmp;
        tmp.create(dirFd, leaf);
        return writeAll(tmp.fd(), bytes.data(), bytes.size()) && commit(tmp, leaf, mode);
    } catch (const FileError&) {
        return false;
    }
}

bool write(const std::filesystem::path& to, std::string_view bytes)
{
    const Parent parent = openParent(to);
    return parent.dir && writeAt(parent.dir.get(), parent.leaf, bytes);
}

bool copy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    try {
        const UniqueFd src = openFd(from, O_RDONLY | O_NONBLOCK);
        struct stat st
        {
        };
        if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        const Parent parent = openParent(to);
        if (!parent.dir)
            return false;
        mode_t mode = st.st_mode & 0777;
        existingMode(parent.dir.get(), parent.leaf, mode);
        TempFile tmp;
        tmp.create(parent.dir.get(), parent.leaf);
        return copyContents(src.get(), tmp.fd()) && commit(tmp, parent.leaf, mode);
    } catch (const FileError&) {
        return false;
    }
}

Mapping::Mapping(NativeHandle fd, std::size_t size, bool writable)
{
    void* p = ::mmap(
        nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (size == 0 || p == MAP_FAILED)
        throw FileError(
            writable ? FileFault::CannotWrite : FileFault::CannotRead, errorText("cannot map a file", errno));
    m_data = static_cast<unsigned char*>(p);
    m_size = size;
}

Mapping::Mapping(Mapping&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{
}

Mapping& Mapping::operator=(Mapping&& other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

Mapping::~Mapping()
{
    reset();
}

void Mapping::reset()
{
    if (m_data)
        ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

void Mapping::readInOrder() const
{
    if (m_data)
        ::madvise(m_data, m_size, MADV_SEQUENTIAL);
}

void Mapping::release(std::size_t end) const
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    end = std::min(end, m_size) / page * page;
    if (m_data && end > 0)
        ::madvise(m_data, end, MADV_DONTNEED);
}

} // namespace safefile
} // namespace upd
