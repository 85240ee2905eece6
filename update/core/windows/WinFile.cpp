/*
 * Converts text between UTF-8 and UTF-16 and works on files by handle, through both Win32 and
 * native NT calls. openAt, renameAt and linkAt take a name relative to an open folder handle, so
 * the folder's own path is not looked up again. They turn a failed NT status into a Win32 error
 * code, which reasonText can put into words. removeFileAt chains the pieces: open, identify, then
 * mark for removal.
 */
#include "WinFile.h"

#include <cstddef>
#include <cstring>
#include <vector>
#include <winternl.h>

namespace upd::win {
namespace {

constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kFileLinkInformation = 11;
// NT create options and dispositions, as wdm.h has them.
constexpr ULONG kDirectoryFile = 0x00000001;
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kSynchronousIoNonAlert = 0x00000020;
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG kOpenForBackupIntent = 0x00004000;

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION have the same layout; winternl.h names
// neither class.
bool setName(HANDLE h, HANDLE dir, std::string_view name, bool replace, ULONG infoClass, DWORD& err)
{
    const std::wstring w = wide(name);
    const std::size_t offset = offsetof(FILE_RENAME_INFO, FileName);
    // The name follows the fixed fields in one block. For "a.txt" FileNameLength is 5 * 2 = 10
    // bytes, while 12 are copied, terminator included.
    std::vector<unsigned char> buffer(offset + (w.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = dir;
    info->FileNameLength = DWORD(w.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + offset, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    IO_STATUS_BLOCK io {};
    const NTSTATUS st = NtSetInformationFile(h, &io, info, ULONG(buffer.size()), FILE_INFORMATION_CLASS(infoClass));
    // An NTSTATUS keeps its severity in the top bits, so errors are negative and zero is not the
    // only success.
    if (st < 0) {
        err = RtlNtStatusToDosError(st);
        return false;
    }
    return true;
}

} // namespace

std::wstring wide(std::string_view utf8)
{
    // The conversion call fails on a length of 0, so empty text is answered here.
    if (utf8.empty())
        return {};
    // This call only measures. As the length is given, no terminator is counted: "é" is 2 bytes
    // and gives n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {
thread_local DWORD noted = 0;
} // namespace

void noteError(DWORD err)
{
    noted = err;
}

DWORD lastNotedError()
{
    return noted;
}

std::string errorText(const std::string& what, DWORD err)
{
    return what + ": " + reasonText(err);
}

std::string reasonText(DWORD err)
{
    wchar_t* text = nullptr;
    // The system allocates the text and stores its address through the cast pointer, so LocalFree
    // has to release it. No arguments are passed, hence inserts such as %1 are left as they stand.
    const DWORD n
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason;
    if (n > 0 && text) {
        reason = utf8(std::wstring_view(text, n));
        // Takes off the message's own ending, so that "Access is denied.\r\n" for code 5 becomes
        // "Access is denied (5)".
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
            reason.pop_back();
    }
    if (text)
        LocalFree(text);
    return (reason.empty() ? "error" : reason) + " (" + std::to_string(err) + ")";
}

HANDLE openAt(HANDLE dir, std::string_view name, const RelativeOpen& how, DWORD& err)
{
    std::wstring w = wide(name);
    UNICODE_STRING us;
    us.Buffer = w.data();
    // Counted in bytes, without a terminator. Buffer points into w, which must therefore live
    // until the open returns.
    us.Length = USHORT(w.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES attr;
    InitializeObjectAttributes(&attr, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    // Synchronous I/O needs SYNCHRONIZE access, which is why the open adds it to whatever the
    // caller asked for.
    ULONG options = kSynchronousIoNonAlert | kOpenReparsePoint;
    if (how.kind == RelativeOpen::Kind::Folder)
        options |= kDirectoryFile | kOpenForBackupIntent;
    else if (how.kind == RelativeOpen::Kind::File)
        options |= kNonDirectoryFile;
    else
        options |= kOpenForBackupIntent;
    IO_STATUS_BLOCK io {};
    HANDLE h = nullptr;
    const NTSTATUS st = NtCreateFile(&h, how.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attr, &io, nullptr,
        FILE_ATTRIBUTE_NORMAL, how.share, how.disposition, options, nullptr, 0);
    if (st < 0) {
        err = RtlNtStatusToDosError(st);
        // A failed open gives a null handle, not INVALID_HANDLE_VALUE.
        return nullptr;
    }
    return h;
}

bool identityOf(HANDLE h, Identity& out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    out.volume = info.dwVolumeSerialNumber;
    // Joins the two halves: high 1 and low 2 give 0x100000002.
    out.index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.attributes = info.dwFileAttributes;
    out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks;
    return true;
}

bool renameAt(HANDLE h, HANDLE dir, std::string_view name, bool replace, DWORD& err)
{
    return setName(h, dir, name, replace, kFileRenameInformation, err);
}

bool linkAt(HANDLE h, HANDLE dir, std::string_view name, bool replace, DWORD& err)
{
    return setName(h, dir, name, replace, kFileLinkInformation, err);
}

bool removeOnClose(HANDLE h)
{
    FILE_DISPOSITION_INFO info { TRUE };
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

bool removeFileAt(HANDLE dir, std::string_view name)
{
    DWORD err = 0;
    RelativeOpen how;
    how.access = DELETE;
    how.kind = RelativeOpen::Kind::File;
    const UniqueFd f(openAt(dir, name, how, err));
    Identity id;
    // These checks read the opened object rather than the name, so a name that changes after the
    // open cannot alter what is removed.
    if (!f || !identityOf(f.get(), id) || id.isReparse() || id.isFolder())
        return false;
    return removeOnClose(f.get());
}

} // namespace upd::win
