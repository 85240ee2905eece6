// The POSIX forms of the file primitives in SafeFile.h.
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

// Takes ownership of fd after closing the descriptor held so far; a negative fd just leaves the
// object empty.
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

std::string errorText(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

// Copies from offset `at` to the end of `from`. `copied` gets the end reached so far, not the size
// of a step: for 600 KiB from offset 0, with full reads, it is called with 262144, 524288 and
// 614400.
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

} // namespace

std::optional<std::uint64_t> regularSize(NativeHandle fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded, so errno would hold nothing useful; setting it gives a caller that
        // reports errno a reason.
        errno = EINVAL;
        return std::nullopt;
    }
    return std::uint64_t(st.st_size);
}

int reserve(NativeHandle fd, std::uint64_t size)
{
    // posix_fallocate returns the error number itself, 0 for success, and does not set errno. It
    // claims the space now, so a full disk shows here rather than in a later write.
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
    // `limit` is the most that is returned; a shorter file gives a shorter string and an empty one
    // an empty string, while nullopt is kept for a failed read.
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
    // True means the name is gone: one that was missing already, or that vanishes between the
    // check and the unlink, counts as success. Anything but a regular file, a symbolic link
    // included, stays and gives false.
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
        // write may take less than it was given: if it takes 4 of 10 bytes, the next round starts
        // 4 bytes on with 6 left.
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool copyContents(int from, int to, const std::function<void(std::uint64_t)>& copied)
{
    // What this call learns about refused methods is dropped with this object; a caller copying
    // many files can pass its own to the other overload and keep it.
    CopyMethods methods;
    return copyContents(from, to, copied, methods);
}

// Tries a clone first, then copy_file_range, then plain reads and writes. A method the file system
// refuses is switched off in `methods`, so later copies with the same object skip it.
bool copyContents(int from, int to, const std::function<void(std::uint64_t)>& copied, CopyMethods& methods,
    std::optional<std::uint64_t> size)
{
    if (methods.clone) {
        // A clone covers the whole file at once, so there are no steps to report and `copied` is
        // called a single time with the full size.
        if (::ioctl(to, FICLONE, from) == 0) {
            struct stat st
            {
            };
            if (copied && ::fstat(to, &st) == 0)
                copied(std::uint64_t(st.st_size));
            return true;
        }
        // ext4 and most others refuse every clone; any other failure is the file's own.
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL || errno == ENOSYS)
            methods.clone = false;
    }
    if (size && *size == 0)
        return true;
    off_t in = 0, out = 0;
    while (methods.inKernel) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, kCopyStep, 0);
        // 0 means the end of the source. A known size saves the call that would find it: 40 MiB in
        // full steps ends at 16, 32, 40, where without a size a fourth call has to return 0.
        if (n == 0 || (n > 0 && size && std::uint64_t(out) >= *size)) {
            if (n > 0 && copied)
                copied(std::uint64_t(out));
            return true;
        }
        if (n > 0) {
            if (copied)
                copied(std::uint64_t(out));
            continue;
        }
        if (errno == EINTR)
            continue;
        // Across file systems, or where the kernel cannot copy these files, copy by hand.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            methods.inKernel = false;
        else if (errno != ETXTBSY)
            return false;
        return ::ftruncate(to, in) == 0 && readWriteCopy(from, to, in, copied);
    }
    return readWriteCopy(from, to, 0, copied);
}

// A second call does nothing. release() gives up the descriptor before ::close, so it is not
// closed again by the destructor when this throws.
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
    // Both names are relative to m_dir, so the rename stays within one folder and replaces the
    // target in one step. If it fails, m_name is kept and discard() can still remove the file.
    if (::renameat(m_dir, m_name.c_str(), m_dir, target.c_str()) != 0)
        throw FileError(FileFault::CannotWrite, errorText("cannot replace " + target, errno));
    // The temporary name no longer exists; with m_name empty, discard() has nothing to unlink.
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

Mapping::Mapping(NativeHandle fd, std::size_t size, bool writable)
{
    void* p = ::mmap(
        nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    // mmap refuses a length of 0, so an empty file throws here instead of giving an empty mapping.
    if (size == 0 || p == MAP_FAILED)
        throw FileError(
            writable ? FileFault::CannotWrite : FileFault::CannotRead, errorText("cannot map a file", errno));
    m_data = static_cast<unsigned char*>(p);
    m_size = size;
}

void Mapping::reset()
{
    if (m_data)
        ::munmap(m_data, m_size);
    // Clearing both fields lets reset() be called again, and makes readInOrder() and release() do
    // nothing.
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
    // Rounds down to whole pages, so the page holding `end` stays: with 4096-byte pages, 10000
    // becomes 8192. Dropped pages are read from the file again if touched.
    end = std::min(end, m_size) / page * page;
    if (m_data && end > 0)
        ::madvise(m_data, end, MADV_DONTNEED);
}

} // namespace safefile
} // namespace upd
