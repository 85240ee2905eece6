/*
 * Runs queued jobs one after another on a private thread. post() and finish() change the queue
 * under the mutex and signal `wake`; loop() takes the front job and runs it with the mutex
 * released, so callers can queue more while a job blocks. Once `finishing` is set, loop() drains
 * the queue, sets `done` and signals `ended`, on which wait() sleeps before it joins or detaches
 * the thread.
 */
#include "CommandThread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace radio {

// Lives as long as the thread does, which may outlast its owner.
struct CommandThread::Shared
{
    struct Job
    {
        int kind;
        std::function<void()> run;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> jobs;
    bool finishing = false;
    bool done = false;
    std::function<void(const std::string&)> failed;

    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !jobs.empty() || finishing; });
                // Tests the queue, not `finishing`, so the last job given to finish() still runs
                // before the loop ends.
                if (jobs.empty())
                    break;
                job = std::move(jobs.front().run);
                jobs.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                report(e.what());
            } catch (...) {
                report("unknown exception");
            }
            job = nullptr; // what it holds goes outside the lock
        }
        const std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    }

    void report(const char* what) noexcept
    {
        try {
            if (failed)
                failed(what);
        } catch (...) {
            // Only a failure to report a failure ends here; there is nobody left to tell.
        }
    }
};

CommandThread::CommandThread(std::function<void(const std::string& what)> failed)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->failed = std::move(failed);
    // The thread holds its own reference to the shared state, so a detached thread can go on using
    // the queue and mutex.
    m_thread = std::thread([shared = m_shared] { shared->loop(); });
}

CommandThread::~CommandThread()
{
    wait(std::chrono::steady_clock::now() + kExitWait);
}

void CommandThread::post(int kind, std::function<void()> job)
{
    // Destroying a job can run arbitrary destructors; one that called post() under this
    // non-recursive mutex would deadlock.
    std::deque<Shared::Job> replaced; // destroyed outside the lock
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->finishing)
            return;
        auto& jobs = m_shared->jobs;
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->kind == kind) {
                replaced.push_back(std::move(*it));
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
        // The new job goes to the back, not into the old one's slot: with kinds 1, 2 waiting,
        // posting 1 leaves 2, 1.
        jobs.push_back({ kind, std::move(job) });
    }
    m_shared->wake.notify_one();
}

void CommandThread::finish(std::function<void()> last)
{
    std::deque<Shared::Job> dropped; // destroyed outside the lock
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->finishing)
            return;
        dropped.swap(m_shared->jobs);
        if (last)
            m_shared->jobs.push_back({ -1, std::move(last) });
        m_shared->finishing = true;
    }
    m_shared->wake.notify_one();
}

bool CommandThread::wait(std::chrono::steady_clock::time_point deadline)
{
    // A repeated call, such as the destructor's after an explicit wait(), finds the thread already
    // joined or detached.
    if (!m_thread.joinable())
        return true;
    // Does nothing after an earlier finish(), so a `last` queued there is kept.
    finish(nullptr);
    bool done = false;
    {
        std::unique_lock lock(m_shared->mutex);
        done = m_shared->ended.wait_until(lock, deadline, [this] { return m_shared->done; });
    }
    if (done)
        m_thread.join();
    else
        m_thread.detach();
    return done;
}

} // namespace radio
