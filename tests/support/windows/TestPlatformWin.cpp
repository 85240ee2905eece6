/*
 * Tells the tests what this platform cannot do and gives them the few system calls they need. The
 * functions that name an inability return the reason as text, and an empty text means the feature
 * is there. The others find the test program's own path, read a handle's position and make a pipe.
 */
#include "TestPlatform.h"

#include <windows.h>

namespace testplatform {

std::string cannotLink()
{
    // libstdc++ on mingw gives ENOSYS for create_symlink; wine 8's CreateSymbolicLinkW succeeds
    // and makes nothing.
    return "symbolic links cannot be made here (mingw's libstdc++ has none, wine 8 makes none)";
}

std::string cannotKeepModes()
{
    return "Windows keeps no permission or run bits";
}

std::string cannotMakeFifos()
{
    return "a Windows folder holds no FIFO or device";
}

std::string cannotReopenWhatIsOpen()
{
    // Windows reopens the file object; wine 8 reopens the name the file was opened under.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        return "wine's ReOpenFile opens the name the file was opened under, not the open file";
    return {};
}

std::string cannotFork()
{
    return "Windows has no fork and no file-size limit";
}

std::filesystem::path selfExecutable()
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        // A name that does not fit is cut and the buffer's full size returned, so only n < size
        // proves it whole. With MAX_PATH at 260, a result of 260 leads to another try with 520.
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
        if (n < name.size()) {
            name.resize(n);
            return name;
        }
        name.resize(name.size() * 2);
    }
}

std::uint64_t positionOf(upd::NativeHandle fd)
{
    LARGE_INTEGER zero {}, at {};
    // Moving by zero from the current place reports the position without changing it.
    SetFilePointerEx(fd, zero, &at, FILE_CURRENT);
    return std::uint64_t(at.QuadPart);
}

bool makeFifo(const std::filesystem::path&)
{
    return false;
}

bool makePipe(upd::NativeHandle& readEnd, upd::NativeHandle& writeEnd)
{
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0))
        return false;
    readEnd = r;
    writeEnd = w;
    return true;
}

} // namespace testplatform
