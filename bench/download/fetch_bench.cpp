// Download benchmark helper.
//   fetch_bench fetch LIST      fetches every "URL PATH" line of LIST into a FileSink, as the updater does;
//                               PATH "-" takes the body with getInto and drops it, as curl -o /dev/null
//   fetch_bench measure CMD...  runs CMD and prints "wall_ms=... maxrss_kb=..." for that process alone
#include "CurlHttpClient.h"
#include "FileSink.h"
#include "NativeFile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Counts the bytes and keeps none: the transfer alone, as curl -o /dev/null measures it.
class Discard : public upd::BodySink
{
public:
    bool write(const char*, std::size_t size) override
    {
        bytes += size;
        return true;
    }
    std::string error() const override { return {}; }
    std::size_t bytes = 0;
};

int fetch(const char* listFile)
{
    std::ifstream in(listFile);
    if (!in) {
        std::cerr << "cannot read " << listFile << "\n";
        return 2;
    }
    upd::CurlHttpClient client;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string url, path;
        if (!(fields >> url >> path))
            continue;
        try {
            if (path == "-") {
                Discard sink;
                client.getInto(url, sink);
            } else {
                const std::filesystem::path target(path);
                std::string why;
                const upd::UniqueFd dir = upd::native::openFolderPath(
                    target.has_parent_path() ? target.parent_path() : std::filesystem::path("."), &why);
                if (!dir)
                    throw std::runtime_error("cannot open the folder of " + path + ": " + why);
                upd::FileSink sink(dir.get(), target.filename().string());
                client.getInto(url, sink);
                sink.commit();
            }
        } catch (const std::exception& e) {
            std::cerr << url << ": " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}

int measure(char** argv)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("wall_ms=%.1f maxrss_kb=%ld\n", ms, ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "fetch") == 0)
        return fetch(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0)
        return measure(argv + 2);
    std::cerr << "usage: fetch_bench fetch LIST | measure CMD...\n";
    return 2;
}
