/*
 * Runs a command to its end and reports its exit status, and looks programs up on PATH.
 */
#include "RunProgram.h"

#include "ChildProcess.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace testrun {

int run(const std::vector<std::string>& argv, const std::filesystem::path& output)
{
    if (!output.empty()) {
        std::error_code ec;
        std::filesystem::remove(output, ec); // each run's output alone
    }
    try {
        ChildProcess child(argv, output.empty() ? std::filesystem::path("/dev/null") : output);
        const ChildProcess::Ending& end = child.wait();
        // An ending other than a normal exit, such as by a signal, also gives -1.
        return end.exited ? end.code : -1;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    // With "/usr/bin:/bin" the first colon is at 8, so the next entry starts at 9; there no colon
    // is found and substr() takes the rest. Empty entries are skipped.
    while (start <= dirs.size()) {
        const auto colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return false;
}

} // namespace testrun
