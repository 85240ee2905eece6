/*
 * Opens files and folders by path, reads them in sequence or at an offset, and turns Win32
 * failures into status values, -1 or empty results. Failed system calls pass their code to
 * win::noteError, from which lastErrorText later builds the message. An open that succeeds proves
 * little about what was opened, so regularSize does that check on the handle.
 */
#include "NativeFile.h"
#include "WinFile.h"

#include <algorithm>
#include <array>
#include <cwctype>

namespace upd::native {
namespace {

bool isFolderPath(const std::filesystem::path& p)
{
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

PathFile openForReading(const std::filesystem::path& file)
{
    PathFile out;
    // No FIFO can sit in a Windows folder; a device name ("CON", "NUL") is refused below by its
    // file type.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved at once, because isFolderPath makes another system call that can overwrite the
        // last error.
        const DWORD err = GetLastError();
        win::noteError(err);
        // A folder fails at open here, where POSIX fails at the first read.
        if (isFolderPath(file))
            out.status = Opened::Folder;
        else if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            out.status = Opened::Missing;
        else if (err == ERROR_DIRECTORY)
            out.status = Opened::WayNotFolder;
        else
            out.status = Opened::Failed;
        out.error = win::errorText("cannot open", err);
        return out;
    }
    out.fd.reset(h);
    out.status = Opened::Ok;
    return out;
}

UniqueFd openFolderPath(const std::filesystem::path& folder, std::string* error)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW gives no handle to a folder. The flag lets
    // ordinary files through too, hence the identity check below.
    HANDLE h = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win::noteError(GetLastError());
        if (error)
            *error = win::reasonText(win::lastNotedError());
        return {};
    }
    UniqueFd fd(h);
    win::Identity id;
    if (!win::identityOf(h, id) || !id.isFolder()) {
        if (error)
            *error = "not a folder";
        // The handle is closed here by fd going out of scope.
        return {};
    }
    return fd;
}

long long readSome(NativeHandle fd, void* data, std::size_t size)
{
    DWORD got = 0;
    // ReadFile counts in a DWORD: uncapped, a size of 4 GiB would become 0 and look like the end
    // of the file. A large request may therefore come back short, and callers must go on until 0.
    if (!ReadFile(fd, data, DWORD(std::min<std::size_t>(size, 1u << 30)), &got, nullptr)) {
        win::noteError(GetLastError());
        return -1;
    }
    return got;
}

std::optional<std::uint64_t> regularSize(NativeHandle fd)
{
    // Consoles, pipes and NUL open like files but are not of the disk type.
    if (GetFileType(fd) != FILE_TYPE_DISK)
        return std::nullopt;
    win::Identity id;
    if (!win::identityOf(fd, id) || id.isFolder() || id.isReparse())
        return std::nullopt;
    return id.size;
}

std::string lastErrorText()
{
    return win::reasonText(win::lastNotedError());
}

OffsetReader::OffsetReader(NativeHandle fd)
    : m_fd(fd)
{
    // ReadFile at an offset moves the handle's position, and the writer writes at that position.
    HANDLE own = ReOpenFile(fd, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (own != INVALID_HANDLE_VALUE)
        m_own.reset(own);
    else
        win::noteError(GetLastError());
}

bool OffsetReader::ok() const
{
    return bool(m_own);
}

// Needs ok() to be true first. The offset is split in two halves: 0x140000000 gives Offset
// 0x40000000 and OffsetHigh 1.
long long OffsetReader::read(void* data, std::size_t size, std::uint64_t at)
{
    OVERLAPPED o {};
    o.Offset = DWORD(at);
    o.OffsetHigh = DWORD(at >> 32);
    DWORD got = 0;
    if (!ReadFile(m_own.get(), data, DWORD(std::min<std::size_t>(size, 1u << 30)), &got, &o)) {
        const DWORD err = GetLastError();
        // A read at or past the end fails with this code when an offset is given; returning 0
        // matches readSome.
        if (err == ERROR_HANDLE_EOF)
            return 0;
        win::noteError(err);
        return -1;
    }
    return got;
}

void keepModeOf(NativeHandle, const std::string&, NativeHandle) { }

// Judges by the extension alone, without opening the file: "Setup.EXE" is lowered to ".exe" and
// matches, a name without extension does not.
bool isExecutable(const std::filesystem::path& file)
{
    std::wstring ext = file.extension().wstring();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    static constexpr std::array<const wchar_t*, 4> kRun { L".exe", L".com", L".bat", L".cmd" };
    return std::find(kRun.begin(), kRun.end(), ext) != kRun.end();
}

} // namespace upd::native
