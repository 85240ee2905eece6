/*
 * Answers for a POSIX system with /proc: every "cannot" function returns an empty reason, so no
 * test skips on its account.
 */
#include "TestPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testplatform {

std::string cannotLink()
{
    return {};
}

std::string cannotKeepModes()
{
    return {};
}

std::string cannotMakeFifos()
{
    return {};
}

std::string cannotReopenWhatIsOpen()
{
    return {};
}

std::string cannotFork()
{
    return {};
}

std::filesystem::path selfExecutable()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::uint64_t positionOf(upd::NativeHandle fd)
{
    // Moving by 0 from the current position reports the offset without changing it.
    return std::uint64_t(::lseek(fd, 0, SEEK_CUR));
}

bool makeFifo(const std::filesystem::path& path)
{
    return ::mkfifo(path.c_str(), 0644) == 0;
}

// The two handles are left untouched on failure.
bool makePipe(upd::NativeHandle& readEnd, upd::NativeHandle& writeEnd)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

} // namespace testplatform
