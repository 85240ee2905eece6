#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A program run as a child of the test: found on PATH unless the name has a "/", stdin from
// /dev/null, with this process's environment changed by `env` ("NAME=value" entries replace or
// add). Ended (TERM, then KILL) on destruction.
class ChildProcess
{
public:
    // stdout and stderr into `log` (appended to), in `cwd` when given.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
        const std::vector<std::string>& env = {}, const std::filesystem::path& cwd = {});
    // stdout into a pipe whose reading end is output(); stderr stays the test's.
    struct ToPipe
    {
    };
    ChildProcess(const std::vector<std::string>& argv, ToPipe, const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // How a child that has been waited for ended.
    struct Ending
    {
        bool exited = false; // false: ended by a signal
        int code = -1; // the exit status, or the signal number
        long maxRssKiB = 0;
    };

    pid_t pid() const { return m_pid; }
    // The reading end of the ToPipe form's output, -1 otherwise; closed on destruction.
    int output() const { return m_output; }
    bool running();
    // The exit status once it has ended within `timeout` (-1 for a signal); nullopt while it runs.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Waits for as long as it runs.
    const Ending& wait();
    // Set once a wait has seen the end.
    const std::optional<Ending>& ending() const { return m_ending; }
    // SIGKILL, without waiting.
    void kill();
    void stop();

private:
    bool reap(int options);
    pid_t m_pid = -1;
    int m_output = -1;
    std::optional<Ending> m_ending;
};
