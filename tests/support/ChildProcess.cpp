/*
 * Starts a program with posix_spawnp and follows it until it has been reaped. Each constructor
 * sets up the child's descriptors as file actions and hands them to spawn(), which also destroys
 * them. Waiting in any form goes through reap(), which stores the result in m_ending once. From
 * then on the pid is neither signalled nor waited for, since the system may give it to another
 * process.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<std::string> environmentWith(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& change : changes) {
        // The name keeps its "=", so "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=a" alone.
        const std::string name = change.substr(0, change.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(change);
    }
    return env;
}

// The result points into the strings' own buffers, so they must stay alive and unchanged until the
// spawn. The null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Starts argv[0] with the file actions `actions` has set up; throws when it cannot.
pid_t spawn(
    const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions, const std::vector<std::string>& env)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> argp = pointers(args), envp = pointers(envStrings);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The actions are destroyed before it
    // is looked at, so failure releases them too.
    const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
    return pid;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
    const std::vector<std::string>& env, const std::filesystem::path& cwd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the opening of the log on 1: actions run in order, and stderr then shares that
    // open file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    m_pid = spawn(argv, actions, env);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ToPipe, const std::vector<std::string>& env)
{
    int fds[2];
    // Close-on-exec keeps both ends out of spawned programs; the copy that dup2 makes on 1 stays
    // open. A stray writing end in another child would keep the reader from seeing the end.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    try {
        m_pid = spawn(argv, actions, env);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    // Only the child writes, so the reader sees the end of the output when it is gone.
    ::close(fds[1]);
    m_output = fds[0];
}

ChildProcess::~ChildProcess()
{
    stop();
    if (m_output >= 0)
        ::close(m_output);
}

bool ChildProcess::running()
{
    return !waitExit(std::chrono::milliseconds(0));
}

// False while it runs (only with WNOHANG).
bool ChildProcess::reap(int options)
{
    // Only an interrupted wait4 goes round again; the other outcomes set m_ending or return.
    while (!m_ending) {
        int status = 0;
        rusage usage {};
        const pid_t r = ::wait4(m_pid, &status, options, &usage);
        if (r == m_pid) {
            const bool exited = WIFEXITED(status);
            m_ending = Ending { exited, exited ? WEXITSTATUS(status) : WTERMSIG(status), usage.ru_maxrss };
        } else if (r < 0 && errno != EINTR) {
            // No status can be had, for example because the child was already collected elsewhere.
            // The default Ending (not exited, code -1) keeps callers from waiting forever.
            m_ending = Ending {};
        } else if (r == 0) {
            return false;
        }
    }
    return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reaps before looking at the clock, so a timeout of 0 still checks once, as running() needs.
    while (!reap(WNOHANG) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!m_ending)
        return std::nullopt;
    return m_ending->exited ? m_ending->code : -1;
}

const ChildProcess::Ending& ChildProcess::wait()
{
    reap(0);
    // Without WNOHANG, reap() returns only once m_ending is set.
    return *m_ending;
}

void ChildProcess::kill()
{
    if (!m_ending && m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

void ChildProcess::stop()
{
    if (m_ending || m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!waitExit(std::chrono::seconds(5))) {
        ::kill(m_pid, SIGKILL);
        // SIGKILL does not collect the child; this wait does, so no zombie stays behind.
        waitExit(std::chrono::seconds(5));
    }
}
