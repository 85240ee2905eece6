#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace radio {

// A thread of its own for calls that may block for long: a sound server that accepts a
// connection and never answers holds it for half a minute. Jobs run there one at a time, in
// the order given; a job given while another of the same kind still waits takes its place, so
// after a burst of commands only the last is carried out.
class CommandThread
{
public:
    // `failed` hears, on this thread, of a job that threw.
    explicit CommandThread(std::function<void(const std::string& what)> failed);
    // Waits for at most kExitWait, unless that was done.
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    static constexpr std::chrono::seconds kExitWait { 2 };

    void post(int kind, std::function<void()> job);

    // Drops what waits and has `last` (if any) run after the job under way; later posts are
    // dropped. Returns at once.
    void finish(std::function<void()> last);
    // finish(), then waits until `deadline` for the thread to end. When a job holds it longer,
    // it is left to end by itself, and what its jobs hold lives until then: false.
    bool wait(std::chrono::steady_clock::time_point deadline);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace radio
