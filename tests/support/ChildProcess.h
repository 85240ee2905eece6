#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A program run as a child of the test: found on PATH unless the name has a "/", stdin from
// /dev/null, stdout and stderr into `log`, in `cwd` when given, with this process's environment
// changed by `env` ("NAME=value" entries replace or add). Ended (TERM, then KILL) on destruction.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
        const std::vector<std::string>& env = {}, const std::filesystem::path& cwd = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // The exit status once it has ended within `timeout` (-1 for a signal); nullopt while it runs.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    void stop();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};
