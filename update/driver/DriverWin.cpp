// Windows entry: the arguments are read wide and passed on as UTF-8; the narrow argv would be in
// the ANSI code page, which cannot carry a Chinese folder on most systems.
#include "DriverEntry.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

bool applyFileSizeLimit()
{
    // No per-process file-size limit exists on Windows; the fault tests that use it are POSIX only.
    const char* text = std::getenv("UPDATE_DRIVER_FSIZE");
    if (text && *text) {
        std::fprintf(stderr, "update-driver: UPDATE_DRIVER_FSIZE is not supported on Windows\n");
        return false;
    }
    return true;
}

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(std::size_t(n > 0 ? n - 1 : 0), '\0');
        if (n > 1)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
        args.push_back(std::move(a));
    }
    return driverMain(args, '\\');
}
