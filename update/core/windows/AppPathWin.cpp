/*
 * Finds the running executable's folder, trailing separator included, falling back to the current
 * folder.
 */
#include "AppPath.h"
#include "WinFile.h"

#include <vector>

namespace upd {

std::string folderOf(const std::string& executablePath)
{
    const std::size_t sep = executablePath.find_last_of("\\/");
    if (sep == std::string::npos)
        return ".\\";
    return executablePath.substr(0, sep + 1);
}

std::string appPath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0)
            return ".\\";
        // An n equal to the buffer size means the path was cut off, so the buffer doubles, from
        // 260 to 520 characters at first.
        if (n < buffer.size())
            return folderOf(win::utf8(std::wstring_view(buffer.data(), n)));
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace upd
