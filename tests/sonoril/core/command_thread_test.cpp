// The thread the player's state changes run on: a burst of commands ends in the last one, a job
// that throws stops nothing, and an owner that goes waits only so long for a job that hangs.
#include "CommandThread.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using radio::CommandThread;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum Kind { State, Volume, Marker };

// What ran, in order, and a first job that holds the thread until released.
struct Log
{
    void add(std::string what)
    {
        const std::lock_guard lock(mutex);
        ran.push_back(std::move(what));
    }
    std::vector<std::string> snapshot()
    {
        const std::lock_guard lock(mutex);
        return ran;
    }
    std::mutex mutex;
    std::vector<std::string> ran;
};

void hold(CommandThread& thread, std::shared_future<void> released, Log& log)
{
    auto started = std::make_shared<std::promise<void>>(); // outlives this call if need be
    auto running = started->get_future();
    thread.post(State, [&log, released, started] {
        started->set_value();
        released.wait();
        log.add("held");
    });
    running.wait();
}

TEST(CommandThread, WaitingJobsOfAKindAreReplacedByTheLastOne)
{
    Log log;
    std::promise<void> release;
    std::promise<void> finished;
    {
        CommandThread thread([](const std::string&) {});
        hold(thread, release.get_future().share(), log);
        thread.post(State, [&] { log.add("station 1"); });
        thread.post(Volume, [&] { log.add("volume 0.5"); });
        thread.post(State, [&] { log.add("stop"); });
        thread.post(Volume, [&] { log.add("volume 0.2"); });
        thread.post(State, [&] { log.add("station 2"); });
        thread.post(Marker, [&] { finished.set_value(); });
        release.set_value();
        ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(log.snapshot(), (std::vector<std::string> { "held", "volume 0.2", "station 2" }));
}

TEST(CommandThread, AJobThatThrowsIsReportedAndTheNextRuns)
{
    std::promise<std::string> failure;
    std::promise<void> next;
    CommandThread thread([&](const std::string& what) { failure.set_value(what); });
    thread.post(State, [] { throw std::runtime_error("no state change"); });
    thread.post(Volume, [&] { next.set_value(); });
    auto reported = failure.get_future();
    ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reported.get(), "no state change");
    EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

// An owner that goes while a job hangs waits until its deadline only. The thread then carries on
// by itself: the last job runs once the hang ends, and what it holds lives until then.
TEST(CommandThread, FinishingWhileAJobHangsWaitsOnlyUntilTheDeadline)
{
    Log log;
    std::promise<void> release;
    std::promise<void> lastRan;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    {
        CommandThread thread([](const std::string&) {});
        hold(thread, release.get_future().share(), log);
        thread.post(State, [&] { log.add("dropped"); });
        thread.finish([&lastRan, held = std::move(held)] { lastRan.set_value(); });
        thread.post(State, [&] { log.add("after finish"); });
        const auto before = Clock::now();
        EXPECT_FALSE(thread.wait(before + 300ms));
        EXPECT_LT(Clock::now() - before, 1s);
        EXPECT_FALSE(watch.expired());
    }
    release.set_value();
    ASSERT_EQ(lastRan.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 500 && !watch.expired(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "the ended thread let go of what its last job held";
    EXPECT_EQ(log.snapshot(), std::vector<std::string> { "held" });
}

TEST(CommandThread, AnIdleThreadEndsAtOnce)
{
    const auto before = Clock::now();
    {
        CommandThread thread([](const std::string&) {});
    }
    EXPECT_LT(Clock::now() - before, 500ms);
}

} // namespace
