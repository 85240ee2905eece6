// The Windows form of SafeFile.cpp: the same temporary-file-then-rename discipline, through
// handles. Windows keeps no permission bits, so the `mode` arguments are carried and ignored.
#include "PathText.h"
#include "SafeFile.h"
#include "WinFile.h"

#include <memory>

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

struct Parent
{
    UniqueFd dir;
    std::string leaf;
};

Parent openParent(const std::filesystem::path& target)
{
    Parent p;
    p.leaf = textOf(target.filename());
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    HANDLE h = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
        nullptr);
    p.dir.reset(h);
    return p;
}

bool commit(TempFile& tmp, const std::string& leaf)
{
    try {
        tmp.close();
        tmp.renameOver(leaf);
        return true;
    } catch (const FileError&) {
        return false;
    }
}

} // namespace

bool writeAll(NativeHandle fd, const char* data, std::size_t size)
{
    while (size > 0) {
        DWORD n = 0;
        const DWORD step = DWORD(std::min<std::size_t>(size, std::size_t(1) << 30));
        if (!WriteFile(fd, data, step, &n, nullptr))
            return false; // ERROR_DISK_FULL, ...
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
            return false;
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

void TempFile::create(NativeHandle dirFd, std::string_view targetName, FileMode)
{
    discard();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = tempName(targetName);
        DWORD err = 0;
        win::RelativeOpen how;
        // DELETE: the file is renamed or removed through this handle, never by its name.
        how.access = GENERIC_READ | GENERIC_WRITE | DELETE;
        how.share = FILE_SHARE_READ;
        how.disposition = 2; // FILE_CREATE: never an existing file
        how.kind = win::RelativeOpen::Kind::File;
        HANDLE h = win::openAt(dirFd, candidate, how, err);
        if (h) {
            m_fd.reset(h);
            m_dir = dirFd;
            m_name = std::move(candidate);
            return;
        }
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
            throw FileError(
                FileFault::CannotWrite, win::errorText("cannot create a file beside " + std::string(targetName), err));
    }
    throw FileError(FileFault::CannotWrite, "cannot create a file beside " + std::string(targetName));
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

bool writeAt(NativeHandle dirFd, const std::string& leaf, std::string_view bytes)
{
    try {
        TempFile tmp;
        tmp.create(dirFd, leaf);
        return writeAll(tmp.fd(), bytes.data(), bytes.size()) && commit(tmp, leaf);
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
        const UniqueFd src(
            CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        win::Identity id;
        if (!src || GetFileType(src.get()) != FILE_TYPE_DISK || !win::identityOf(src.get(), id) || id.isFolder())
            return false;
        const Parent parent = openParent(to);
        if (!parent.dir)
            return false;
        TempFile tmp;
        tmp.create(parent.dir.get(), parent.leaf);
        return copyContents(src.get(), tmp.fd()) && commit(tmp, parent.leaf);
    } catch (const FileError&) {
        return false;
    }
}

} // namespace safefile
} // namespace upd
