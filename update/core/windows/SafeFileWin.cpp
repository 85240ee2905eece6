// The Windows forms of the file primitives in SafeFile.h. A temporary file is renamed and removed
// through its own handle, which stays open until then.
#include "SafeFile.h"
#include "WinFile.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace upd {

void UniqueFd::reset(NativeHandle fd)
{
    if (m_fd != kNoHandle)
        CloseHandle(m_fd);
    m_fd = fd == INVALID_HANDLE_VALUE ? kNoHandle : fd;
}

namespace safefile {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// The shared code reports these failures by errno, as on POSIX.
int errnoOf(DWORD err)
{
    switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    default:
        return EIO;
    }
}

bool failWith(DWORD err)
{
    win::noteError(err);
    errno = errnoOf(err);
    return false;
}

bool setEnd(HANDLE h, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO info {};
    info.EndOfFile.QuadPart = LONGLONG(size);
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof info) || failWith(GetLastError());
}

} // namespace

std::optional<std::uint64_t> regularSize(NativeHandle fd)
{
    win::Identity id;
    if (GetFileType(fd) != FILE_TYPE_DISK || !win::identityOf(fd, id)) {
        failWith(GetLastError());
        return std::nullopt;
    }
    if (id.isFolder() || id.isReparse()) {
        errno = EINVAL;
        return std::nullopt;
    }
    return id.size;
}

int reserve(NativeHandle fd, std::uint64_t size)
{
    // Like posix_fallocate, only ever grows: setting the end allocates the clusters, so a full
    // disk shows here rather than as a fault in a mapped page.
    LARGE_INTEGER now {};
    if (!GetFileSizeEx(fd, &now))
        return errnoOf(GetLastError());
    if (std::uint64_t(now.QuadPart) >= size)
        return 0;
    return setEnd(fd, size) ? 0 : errno;
}

bool seekTo(NativeHandle fd, std::uint64_t at)
{
    LARGE_INTEGER to {};
    to.QuadPart = LONGLONG(at);
    return SetFilePointerEx(fd, to, nullptr, FILE_BEGIN) || failWith(GetLastError());
}

bool truncateTo(NativeHandle fd, std::uint64_t size)
{
    return setEnd(fd, size);
}

std::optional<std::string> readStart(NativeHandle fd, std::size_t limit)
{
    // A read at an offset moves the position of its handle, so it goes through a handle of its own.
    const UniqueFd own(ReOpenFile(fd, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
    if (!own)
        return std::nullopt;
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        OVERLAPPED o {};
        o.Offset = DWORD(got);
        o.OffsetHigh = DWORD(std::uint64_t(got) >> 32);
        DWORD n = 0;
        const DWORD step = DWORD(std::min<std::size_t>(limit - got, std::size_t(1) << 30));
        if (!ReadFile(own.get(), text.data() + got, step, &n, &o)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += n;
    }
    text.resize(got);
    return text;
}

bool removeFile(NativeHandle dirFd, const std::string& name)
{
    DWORD err = 0;
    win::RelativeOpen how;
    how.access = DELETE;
    how.kind = win::RelativeOpen::Kind::File;
    const UniqueFd f(win::openAt(dirFd, name, how, err));
    if (!f)
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    win::Identity id;
    // A link or junction is opened as itself and left alone, as is a folder.
    if (!win::identityOf(f.get(), id) || id.isReparse() || id.isFolder())
        return false;
    return win::removeOnClose(f.get());
}

bool writeAll(NativeHandle fd, const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD n = 0;
        const DWORD step = DWORD(std::min<std::size_t>(size, std::size_t(1) << 30));
        if (!WriteFile(fd, data, step, &n, nullptr))
            return failWith(GetLastError()); // ERROR_DISK_FULL, ...
        data += n;
        size -= n;
    }
    return true;
}

bool copyContents(NativeHandle from, NativeHandle to, const std::function<void(std::uint64_t)>& copied)
{
    // Read at offsets, so that the source's own position does not matter; the target is empty
    // and written from its start. No block clone: that needs ReFS and an ioctl per range.
    const auto buffer = std::make_unique<char[]>(kCopyBuffer);
    std::uint64_t at = 0;
    for (;;) {
        OVERLAPPED o {};
        o.Offset = DWORD(at);
        o.OffsetHigh = DWORD(at >> 32);
        DWORD n = 0;
        if (!ReadFile(from, buffer.get(), DWORD(kCopyBuffer), &n, &o)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                return true;
            return failWith(GetLastError());
        }
        if (n == 0)
            return true;
        if (!writeAll(to, buffer.get(), n))
            return false;
        at += n;
        if (copied)
            copied(at);
    }
}

bool copyContents(NativeHandle from, NativeHandle to, const std::function<void(std::uint64_t)>& copied, CopyMethods&,
    std::optional<std::uint64_t>)
{
    return copyContents(from, to, copied); // one method only, and reads tell the end themselves
}

void TempFile::close()
{
    // The handle stays open: the rename and the removal go through it. What close() reports on
    // POSIX, a late write error, FlushFileBuffers reports here, and it makes the bytes durable.
    if (!m_fd || m_name.empty())
        return;
    if (!FlushFileBuffers(m_fd.get()))
        throw FileError(FileFault::CannotWrite, win::errorText("cannot write " + m_name, GetLastError()));
}

void TempFile::renameOver(std::string_view targetName)
{
    const std::string target(targetName);
    DWORD err = 0;
    if (!m_fd || !win::renameAt(m_fd.get(), m_dir, target, true, err))
        throw FileError(FileFault::CannotWrite, win::errorText("cannot replace " + target, err));
    m_name.clear();
    m_fd.reset();
}

void TempFile::discard()
{
    if (m_fd && !m_name.empty())
        win::removeOnClose(m_fd.get());
    m_fd.reset();
    m_name.clear();
}

Mapping::Mapping(NativeHandle fd, std::size_t size, bool writable)
{
    const FileFault fault = writable ? FileFault::CannotWrite : FileFault::CannotRead;
    if (size == 0)
        throw FileError(fault, "cannot map an empty file");
    const std::uint64_t wide = size;
    // The view keeps the section alive, so its handle closes here.
    const UniqueFd section(CreateFileMappingW(
        fd, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, DWORD(wide >> 32), DWORD(wide), nullptr));
    if (!section)
        throw FileError(fault, win::errorText("cannot map a file", GetLastError()));
    void* p = MapViewOfFile(section.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
    if (!p)
        throw FileError(fault, win::errorText("cannot map a file", GetLastError()));
    m_data = static_cast<unsigned char*>(p);
    m_size = size;
}

void Mapping::reset()
{
    if (m_data)
        UnmapViewOfFile(m_data);
    m_data = nullptr;
    m_size = 0;
}

void Mapping::readInOrder() const
{
    // No advice for a view on Windows; its read-ahead follows sequential faults by itself.
}

void Mapping::release(std::size_t end) const
{
    SYSTEM_INFO info {};
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    end = std::min(end, m_size) / page * page;
    // Unlocking pages that were never locked takes them out of the working set (and fails with
    // ERROR_NOT_LOCKED, which is the point); written pages go to the file as they leave.
    if (m_data && end > 0)
        VirtualUnlock(m_data, end);
}

} // namespace safefile
} // namespace upd
