#pragma once

#include "GstHandles.h"

#include <functional>
#include <memory>
#include <mutex>

namespace radio {

// One wait on a clock. Its callback runs on the clock's own thread, possibly while cancel()
// runs, so it reaches its target only under the lock, and the state it shares lives until
// the clock lets go of the entry.
class ClockWait
{
public:
    ClockWait() = default;
    ClockWait(const ClockWait&) = delete;
    ClockWait& operator=(const ClockWait&) = delete;
    ~ClockWait() { cancel(); }

    // Calls `done` on the clock's thread once `clock` reaches `time` (at once when it has
    // passed). False when the clock cannot wait.
    bool start(GstClock* clock, GstClockTime time, std::function<void()> done)
    {
        cancel();
        if (!clock || !GST_CLOCK_TIME_IS_VALID(time))
            return false;
        ClockIdPtr id(gst_clock_new_single_shot_id(clock, time));
        if (!id)
            return false;
        auto shared = std::make_shared<Shared>();
        shared->done = std::move(done);
        auto* data = new std::shared_ptr<Shared>(shared);
        const GstClockReturn result = gst_clock_id_wait_async(id.get(), onTime, data, releaseData);
        // These two return before the entry takes the data over.
        if (result == GST_CLOCK_BADTIME || result == GST_CLOCK_UNSUPPORTED)
            releaseData(data);
        if (result != GST_CLOCK_OK) {
            const std::lock_guard lock(shared->mutex);
            shared->done = nullptr;
            return false;
        }
        m_clock.reset(GST_CLOCK(gst_object_ref(clock)));
        m_id = std::move(id);
        m_shared = std::move(shared);
        return true;
    }

    void cancel()
    {
        if (m_shared) {
            const std::lock_guard lock(m_shared->mutex);
            m_shared->done = nullptr;
        }
        m_id.reset(); // unschedules
        m_clock.reset();
        m_shared.reset();
    }

private:
    struct Shared
    {
        std::mutex mutex;
        std::function<void()> done;
    };

    static gboolean onTime(GstClock*, GstClockTime, GstClockID, gpointer data)
    {
        Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
        const std::lock_guard lock(shared.mutex);
        if (shared.done)
            std::exchange(shared.done, nullptr)();
        return TRUE;
    }
    static void releaseData(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

    ClockPtr m_clock; // outlives the id, which only holds it weakly
    ClockIdPtr m_id;
    std::shared_ptr<Shared> m_shared;
};

} // namespace radio
