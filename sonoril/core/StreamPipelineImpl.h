#pragma once

// The parts of StreamPipeline: what the owner's thread keeps, and what it shares with
// GStreamer's threads and the pipeline's own thread.
#include "ClockWait.h"
#include "CommandThread.h"
#include "GstHandles.h"
#include "Log.h"
#include "StreamPipeline.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <exception>
#include <gst/sdp/sdp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace radio {

// Runs `fn` on `context`'s thread; a throwing handler must not unwind through Qt.
template <typename Fn> inline void postTo(QObject* context, Fn&& fn)
{
    QMetaObject::invokeMethod(
        context,
        [fn = std::forward<Fn>(fn)]() mutable {
            try {
                fn();
            } catch (const std::exception& e) {
                qCWarning(lcPlayer) << "a pipeline report failed:" << e.what();
            } catch (...) {
                qCWarning(lcPlayer) << "a pipeline report failed";
            }
        },
        Qt::QueuedConnection);
}

// What GStreamer's threads and the pipeline's own thread share with the owner. It lives until
// the last of them lets go: the pipeline may still be shutting down when its owner is gone.
struct PipelineCore
{
    PipelineCore() = default;
    PipelineCore(const PipelineCore&) = delete;
    PipelineCore& operator=(const PipelineCore&) = delete;

    ~PipelineCore()
    {
        // NULL joins every streaming thread, so no callback below can run any more once
        // it returns. It was reached on the pipeline's thread unless set-up failed.
        if (playbin) {
            gst_element_set_state(playbin.get(), GST_STATE_NULL);
            g_signal_handlers_disconnect_by_data(playbin.get(), this);
        }
        if (bus)
            gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        if (audioPad && audioProbe)
            gst_pad_remove_probe(audioPad.get(), audioProbe);
    }

    // Runs `fn(owner)` on the owner's thread, if there still is an owner.
    template <typename Fn> void relay(Fn&& fn);
    // The same, if the request stamped `stamp` is still the one under way then.
    template <typename Fn> void post(quint64 stamp, Fn&& fn);

    // The pipeline's thread: through NULL to READY, which ends the old session before the
    // new one is opened and has autoaudiosink choose its output anew, then PLAYING.
    void start(quint64 request, const QByteArray& url);
    void shutDown()
    {
        gst_element_set_state(playbin.get(), GST_STATE_NULL);
        const std::lock_guard lock(deviceMutex);
        deviceSink.reset();
    }

    QString takeLastError()
    {
        const std::lock_guard lock(errorMutex);
        return std::exchange(lastError, QString());
    }

    static void onSdp(GstElement*, GstSDPMessage* sdp, gpointer);
    static gboolean onSelectStream(GstElement*, guint, GstCaps* caps, gpointer);
    static GstBusSyncReply onSyncMessage(GstBus*, GstMessage* message, gpointer data);
    static GstPadProbeReturn onSourceBuffer(GstPad*, GstPadProbeInfo*, gpointer data);
    static GstPadProbeReturn onSinkBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    static void watchSourcePad(GstPad* pad, PipelineCore* self);
    static void onSourcePadAdded(GstElement*, GstPad* pad, gpointer data);
    static void onDeepElementAdded(GstBin*, GstBin* parent, GstElement* element, gpointer data);
    static void onSourceSetup(GstElement*, GstElement* source, gpointer data);

    std::mutex ownerMutex;
    StreamPipeline::Impl* owner = nullptr; // cleared as the owner goes

    ElementPtr playbin;
    BusPtr bus;
    PadPtr audioPad;
    gulong audioProbe = 0;
    ElementPtr audioBin; // the output as parsed from its description
    // The request the pipeline's reports are stamped with: set by the pipeline's thread once
    // the old request's threads are gone.
    std::atomic<quint64> generation { 0 };
    std::atomic<quint64> dataArmed { 0 };
    std::atomic<quint64> audioArmed { 0 };
    std::atomic<quint64> sampleArmed { 0 };
    std::atomic<quint64> buffersOut { 0 };
    std::atomic<int> latencyMs { 0 };
    std::atomic<int> bufferMode { -1 }; // rtspsrc's own unless set
    std::mutex deviceMutex;
    ElementPtr deviceSink; // the sound card's sink of the current request; none for pretend sinks
    gsize pendingBytes = 0; // streaming thread only: the size of the first buffer written
    std::mutex errorMutex;
    QString lastError;
};

// The owner's side: it lives on the thread that made the pipeline.
struct StreamPipeline::Impl
{
    // How often the device's position is read while the first sound is on its way.
    static constexpr int kRenderPollMs = 5;

    Impl(Listener* listener, std::shared_ptr<PipelineCore> shared)
        : listener(listener)
        , core(std::move(shared))
        , commands([c = core](const std::string& what) {
            c->relay([what](Impl&) { qCWarning(lcPlayer) << "a state change failed:" << what.c_str(); });
        })
    {
        renderPoll.setInterval(kRenderPollMs);
        QObject::connect(&renderPoll, &QTimer::timeout, &context, [this] { pollDevice(); });
        const std::lock_guard lock(core->ownerMutex);
        core->owner = this;
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // A state change held by a sound server that does not answer is not waited for long: the
    // pipeline's thread ends by itself once it returns, and what it holds goes with it.
    ~Impl()
    {
        close();
        if (!commands.wait(closedAt + CommandThread::kExitWait))
            qCWarning(lcPlayer) << "a state change is still waiting for the sound server";
    }

    // Nothing reports to this owner any more; the pipeline's thread shuts it down.
    void close()
    {
        if (closed)
            return;
        closed = true;
        closedAt = std::chrono::steady_clock::now();
        {
            const std::lock_guard lock(core->ownerMutex);
            core->owner = nullptr;
        }
        retire();
        commands.finish([c = core] { c->shutDown(); });
    }

    // Ends the current request, so nothing it started reports any more, and returns the
    // number of the next.
    quint64 retire()
    {
        renderWait.cancel();
        renderPoll.stop();
        active = 0;
        core->dataArmed = 0;
        core->audioArmed = 0;
        core->sampleArmed = 0;
        firstAudioTime.reset();
        firstSampleDue.reset();
        reachedPlayingState = false;
        return ++requested;
    }

    // Whether a report stamped `stamp` belongs to the request under way. Between requests
    // (after a stop or a failure, and until the pipeline's thread has the new one under way)
    // none does, also what the pipeline posts while it shuts down.
    bool current(quint64 stamp) const { return active != 0 && stamp == active; }

    void pollDevice();
    void awaitRendering();

    Listener* listener;
    std::shared_ptr<PipelineCore> core;
    QObject context; // reports are delivered through it, and go with it
    QTimer renderPoll; // reads the device's position until the first sound is out
    ClockWait renderWait;
    quint64 requested = 0; // the last command given
    quint64 active = 0; // the request under way on the pipeline, 0 when none
    bool closed = false;
    std::chrono::steady_clock::time_point closedAt;

    // What is known of the current request's first sound.
    std::optional<GstClockTime> firstAudioTime; // running time of its first buffer at the sink
    bool reachedPlayingState = false; // playbin is PLAYING, so its clock and base time are set
    std::optional<GstClockTime> firstSampleDue; // the device's position at which the first sound plays

    CommandThread commands;
};

template <typename Fn> void PipelineCore::relay(Fn&& fn)
{
    const std::lock_guard lock(ownerMutex);
    if (StreamPipeline::Impl* target = owner)
        postTo(&target->context, [target, fn = std::forward<Fn>(fn)]() mutable { fn(*target); });
}

template <typename Fn> void PipelineCore::post(quint64 stamp, Fn&& fn)
{
    relay([stamp, fn = std::forward<Fn>(fn)](StreamPipeline::Impl& o) mutable {
        if (o.current(stamp))
            fn(o);
    });
}

} // namespace radio
