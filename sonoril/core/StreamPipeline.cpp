#include "StreamPipeline.h"

#include "ClockWait.h"
#include "GstElements.h"
#include "GstHandles.h"
#include "Log.h"
#include "XiphConfig.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <exception>
#include <functional>
#include <gst/audio/audio.h>
#include <gst/sdp/sdp.h>
#include <mutex>
#include <optional>
#include <utility>

Q_LOGGING_CATEGORY(lcPlayer, "sonoril.player", QtCriticalMsg)

namespace radio {

namespace {

// playbin's GstPlayFlags: audio and software volume only; a radio has no use for the
// video and subtitle chains.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;
// How often the device's position is read while the first sound is on its way.
constexpr int kRenderPollMs = 5;

QString errorText(const GError* error)
{
    return error && error->message ? QString::fromUtf8(error->message) : QString();
}

bool initGstreamer(QString* why)
{
    GError* raw = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok && why) {
        const QString detail = errorText(error.get());
        *why = detail.isEmpty() ? QStringLiteral("GStreamer 无法初始化")
                                : QStringLiteral("GStreamer 无法初始化：%1").arg(detail);
    }
    return ok;
}

QString missingElement(const char* name)
{
    return QStringLiteral("未安装 GStreamer 组件“%1”").arg(QLatin1String(name));
}

bool hasFactory(const char* name)
{
    return FactoryPtr(gst_element_factory_find(name)) != nullptr;
}

// Runs `fn` on `context`'s thread; a throwing handler must not unwind through Qt.
template <typename Fn> void postTo(QObject* context, Fn&& fn)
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

ElementPtr parseSink(const QString& description, QString* why)
{
    GError* raw = nullptr;
    ElementPtr sink(gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &raw));
    ErrorPtr parseError(raw);
    if (sink)
        gst_object_ref_sink(sink.get());
    if (!sink || parseError) {
        const QString detail = cleanDescription(errorText(parseError.get()));
        *why = detail.isEmpty() ? QStringLiteral("无法设置音频输出“%1”").arg(description)
                                : QStringLiteral("无法设置音频输出“%1”：%2").arg(description, detail);
        return nullptr;
    }
    return sink;
}

} // namespace

QString cleanDescription(QString text)
{
    while (!text.isEmpty()) {
        const QChar c = text.back();
        if (!c.isSpace() && c != u'.' && c != u'\u3002')
            break;
        text.chop(1);
    }
    return text;
}

bool playerAvailable(QString* why)
{
    if (!initGstreamer(why))
        return false;
    for (const char* name : { "playbin", "rtspsrc" }) {
        if (!hasFactory(name)) {
            if (why)
                *why = missingElement(name);
            return false;
        }
    }
    return true;
}

struct StreamPipeline::Impl
{
    explicit Impl(Listener* listener)
        : listener(listener)
    {
        renderPoll.setInterval(kRenderPollMs);
        QObject::connect(&renderPoll, &QTimer::timeout, &context, [this] { pollDevice(); });
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl()
    {
        renderWait.cancel();
        // NULL joins every streaming thread, so no callback below can run any more once
        // it returns.
        if (playbin) {
            gst_element_set_state(playbin.get(), GST_STATE_NULL);
            g_signal_handlers_disconnect_by_data(playbin.get(), this);
        }
        if (bus)
            gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        if (audioPad && audioProbe)
            gst_pad_remove_probe(audioPad.get(), audioProbe);
    }

    // Runs `fn` on the owner's thread if the request stamped `stamp` is still the one under
    // way; a pipeline that is gone takes its pending reports with it.
    template <typename Fn> void post(quint64 stamp, Fn&& fn)
    {
        postTo(&context, [this, stamp, fn = std::forward<Fn>(fn)]() mutable {
            if (current(stamp))
                fn();
        });
    }

    static void onSdp(GstElement*, GstSDPMessage* sdp, gpointer) { repairXiphConfigurations(sdp); }

    // Only the streams a radio plays: rtspsrc then neither sets up nor receives the rest.
    static gboolean onSelectStream(GstElement*, guint, GstCaps* caps, gpointer)
    {
        const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
        return !media || g_str_equal(media, "audio");
    }

    // Messages are tagged with the request that was current when they were posted. Every
    // one is dropped here, and a handler that drops a message owns it.
    static GstBusSyncReply onSyncMessage(GstBus*, GstMessage* message, gpointer data)
    {
        const MessagePtr dropped(message);
        auto* self = static_cast<Impl*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* raw = nullptr;
            gst_message_parse_error(message, &raw, nullptr);
            ErrorPtr error(raw);
            const std::lock_guard lock(self->errorMutex);
            self->lastError = errorText(error.get());
            break;
        }
        case GST_MESSAGE_EOS:
        case GST_MESSAGE_WARNING:
        case GST_MESSAGE_BUFFERING:
            break;
        case GST_MESSAGE_STATE_CHANGED:
            if (GST_MESSAGE_SRC(message) != GST_OBJECT(self->playbin.get()))
                return GST_BUS_DROP;
            break;
        default:
            return GST_BUS_DROP;
        }
        self->post(self->generation.load(), [self, m = MessagePtr(gst_message_ref(message))] {
            if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_STATE_CHANGED) {
                GstState newState = GST_STATE_VOID_PENDING;
                gst_message_parse_state_changed(m.get(), nullptr, &newState, nullptr);
                if (newState == GST_STATE_PLAYING) {
                    self->reachedPlayingState = true;
                    self->awaitRendering();
                }
            }
            self->listener->pipelineMessage(m.get());
        });
        return GST_BUS_DROP;
    }

    // Fires once per request: the first buffer out of the network source.
    static GstPadProbeReturn onSourceBuffer(GstPad*, GstPadProbeInfo*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->dataArmed.load(std::memory_order_relaxed) != 0) {
            if (const quint64 generation = self->dataArmed.exchange(0))
                self->post(generation, [self] { self->listener->pipelineDataArrived(); });
        }
        return GST_PAD_PROBE_REMOVE;
    }

    // Fires for the first buffers of a request at the output. The first one gives its running
    // time (the sink holds it back until that time plus the latency). With a sound card's own
    // sink behind, the one after it finds where in the device's stream the first was written.
    static GstPadProbeReturn onSinkBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->buffersOut.fetch_add(1, std::memory_order_relaxed);
        if (self->audioArmed.load(std::memory_order_relaxed) == 0
            && self->sampleArmed.load(std::memory_order_relaxed) == 0)
            return GST_PAD_PROBE_OK;
        const bool isList = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST;
        GstBuffer* buffer
            = isList ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0) : GST_PAD_PROBE_INFO_BUFFER(info);
        const gsize bytes = isList ? gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                                   : (buffer ? gst_buffer_get_size(buffer) : 0);

        if (const quint64 generation = self->audioArmed.exchange(0)) {
            const GstClockTime runningTime = runningTimeAt(pad, buffer);
            self->post(generation, [self, runningTime] {
                self->firstAudioTime = runningTime;
                self->listener->pipelineDataArrived();
                self->awaitRendering();
            });
            const std::lock_guard lock(self->deviceMutex);
            if (self->deviceSink) {
                self->pendingBytes = bytes;
                self->sampleArmed = generation;
            }
            return GST_PAD_PROBE_OK;
        }

        const quint64 generation = self->sampleArmed.load();
        if (!generation)
            return GST_PAD_PROBE_OK;
        const std::lock_guard lock(self->deviceMutex);
        auto* sink = self->deviceSink ? GST_AUDIO_BASE_SINK(self->deviceSink.get()) : nullptr;
        // Written by this very thread as the previous buffer was rendered.
        const guint64 next = sink ? sink->next_sample : guint64(-1);
        const GstAudioRingBuffer* ring = sink ? sink->ringbuffer : nullptr;
        const gint rate = ring ? GST_AUDIO_INFO_RATE(&ring->spec.info) : 0;
        const gint bpf = ring ? GST_AUDIO_INFO_BPF(&ring->spec.info) : 0;
        if (next == guint64(-1) || rate <= 0 || bpf <= 0) {
            self->pendingBytes = bytes; // the previous one was dropped; this is the first then
            return GST_PAD_PROBE_OK;
        }
        const guint64 samples = self->pendingBytes / guint64(bpf);
        const guint64 first = next >= samples ? next - samples : 0;
        const GstClockTime due = gst_util_uint64_scale_int(first, GST_SECOND, rate);
        if (self->sampleArmed.exchange(0) == generation) {
            self->post(generation, [self, due] {
                self->firstSampleDue = due;
                self->renderPoll.start();
                self->pollDevice();
            });
        }
        return GST_PAD_PROBE_OK;
    }

    static void watchSourcePad(GstPad* pad, Impl* self)
    {
        if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                onSourceBuffer, self, nullptr);
    }

    static void onSourcePadAdded(GstElement*, GstPad* pad, gpointer data)
    {
        watchSourcePad(pad, static_cast<Impl*>(data));
    }

    // autoaudiosink chooses its output (a child it adds) only once playbin links it, at each
    // connect. Its own fake sink means no real output was found.
    static void onDeepElementAdded(GstBin*, GstBin* parent, GstElement* element, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (!gst_object_has_as_ancestor(GST_OBJECT(element), GST_OBJECT(self->audioBin.get())))
            return;
        if (GST_IS_AUDIO_BASE_SINK(element)) {
            const std::lock_guard lock(self->deviceMutex);
            self->deviceSink.reset(GST_ELEMENT(gst_object_ref(element)));
            return;
        }
        if (factoryName(element) == QLatin1String("fakesink")
            && factoryName(GST_ELEMENT(parent)) == QLatin1String("autoaudiosink"))
            self->post(self->generation.load(), [self] { self->listener->pipelineOutputMissing(); });
    }

    // rtspsrc adds its pads once packets arrive; plain sources have a static one.
    static void onSourceSetup(GstElement*, GstElement* source, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (hasProperty(source, "latency"))
            g_object_set(source, "latency", guint(self->latencyMs.load()), nullptr);
        if (const int mode = self->bufferMode.load(); mode >= 0 && hasProperty(source, "buffer-mode"))
            gst_util_set_object_arg(G_OBJECT(source), "buffer-mode", QByteArray::number(mode).constData());
        if (g_signal_lookup("select-stream", G_OBJECT_TYPE(source)))
            g_signal_connect(source, "select-stream", G_CALLBACK(onSelectStream), nullptr);
        if (g_signal_lookup("on-sdp", G_OBJECT_TYPE(source)))
            g_signal_connect(source, "on-sdp", G_CALLBACK(onSdp), nullptr);
        IteratorPtr it(gst_element_iterate_src_pads(source));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
            watchSourcePad(GST_PAD(g_value_get_object(&item)), self);
            g_value_unset(&item);
        }
        g_signal_connect(source, "pad-added", G_CALLBACK(onSourcePadAdded), self);
    }

    // The sound card's sink: the first sound is heard when the device's own position (its
    // clock, the samples it has played less those still in its buffer) passes the first
    // sample.
    void pollDevice()
    {
        if (!firstSampleDue) {
            renderPoll.stop();
            return;
        }
        ClockPtr clock;
        {
            const std::lock_guard lock(deviceMutex);
            if (deviceSink) {
                GST_OBJECT_LOCK(deviceSink.get());
                if (GstClock* provided = GST_AUDIO_BASE_SINK(deviceSink.get())->provided_clock)
                    clock.reset(GST_CLOCK(gst_object_ref(provided)));
                GST_OBJECT_UNLOCK(deviceSink.get());
            }
        }
        if (!clock || !GST_IS_AUDIO_CLOCK(clock.get()))
            return;
        const GstClockTime position = gst_audio_clock_get_time(GST_AUDIO_CLOCK(clock.get()));
        if (GST_CLOCK_TIME_IS_VALID(position) && position >= *firstSampleDue) {
            firstSampleDue.reset();
            renderPoll.stop();
            listener->pipelineRendered();
        }
    }

    // Any other sink plays a buffer when the pipeline clock reaches the base time plus the
    // buffer's running time plus the latency.
    void awaitRendering()
    {
        {
            const std::lock_guard lock(deviceMutex);
            if (deviceSink)
                return;
        }
        if (!firstAudioTime || !reachedPlayingState)
            return;
        const GstClockTime runningTime = *std::exchange(firstAudioTime, std::nullopt);
        const quint64 stamp = generation.load();

        const ClockPtr clock(gst_element_get_clock(playbin.get()));
        if (clock && GST_CLOCK_TIME_IS_VALID(runningTime)) {
            // The same question playbin asks its sinks before it sets their latency.
            GstClockTime latency = 0;
            const QueryPtr query(gst_query_new_latency());
            if (gst_element_query(playbin.get(), query.get())) {
                gboolean live = FALSE;
                GstClockTime min = 0;
                gst_query_parse_latency(query.get(), &live, &min, nullptr);
                if (live && GST_CLOCK_TIME_IS_VALID(min))
                    latency = min;
            }
            const GstClockTime when = gst_element_get_base_time(playbin.get()) + runningTime + latency;
            const bool waiting = renderWait.start(
                clock.get(), when, [this, stamp] { post(stamp, [this] { listener->pipelineRendered(); }); });
            if (waiting)
                return;
        }
        // No clock or no time stamp: the sink plays the buffer as it comes.
        listener->pipelineRendered();
    }

    QString takeLastError()
    {
        const std::lock_guard lock(errorMutex);
        return std::exchange(lastError, QString());
    }

    // Ends the current request: nothing it started may report any more.
    void retire()
    {
        renderWait.cancel();
        renderPoll.stop();
        active = 0;
        ++generation;
        dataArmed = 0;
        audioArmed = 0;
        sampleArmed = 0;
        firstAudioTime.reset();
        firstSampleDue.reset();
        reachedPlayingState = false;
        const std::lock_guard lock(deviceMutex);
        deviceSink.reset();
    }

    // Starts a new request and returns its number.
    quint64 arm()
    {
        retire();
        const quint64 now = generation.load();
        dataArmed = now;
        audioArmed = now;
        active = now;
        return now;
    }

    // Whether a report stamped `stamp` belongs to the request under way. Between requests
    // (after a stop or a failure) none does, also what the pipeline posts while it shuts down.
    bool current(quint64 stamp) const { return active != 0 && stamp == active; }

    Listener* listener;
    QObject context; // reports are delivered through it, and go with it
    QTimer renderPoll; // reads the device's position until the first sound is out
    ElementPtr playbin;
    BusPtr bus;
    PadPtr audioPad;
    gulong audioProbe = 0;
    std::atomic<quint64> generation { 0 };
    quint64 active = 0; // owner's thread only: the request under way, 0 when none
    std::atomic<quint64> dataArmed { 0 };
    std::atomic<quint64> audioArmed { 0 };
    std::atomic<quint64> sampleArmed { 0 };
    std::atomic<quint64> buffersOut { 0 };
    std::atomic<int> latencyMs { 0 };
    std::atomic<int> bufferMode { -1 }; // rtspsrc's own unless set
    ElementPtr audioBin; // the output as parsed from its description
    std::mutex deviceMutex;
    ElementPtr deviceSink; // the sound card's sink of the current request; none for pretend sinks
    gsize pendingBytes = 0; // streaming thread only: the size of the first buffer written
    std::mutex errorMutex;
    QString lastError;

    // Owner's thread only: what is known of the current request's first sound.
    std::optional<GstClockTime> firstAudioTime; // running time of its first buffer at the sink
    bool reachedPlayingState = false; // playbin is PLAYING, so its clock and base time are set
    std::optional<GstClockTime> firstSampleDue; // the device's position at which the first sound plays
    ClockWait renderWait;
};

StreamPipeline::StreamPipeline(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

StreamPipeline::~StreamPipeline() = default;

std::unique_ptr<StreamPipeline> StreamPipeline::create(const QString& audioSink, Listener* listener, QString* why)
{
    if (!initGstreamer(why))
        return nullptr;
    auto p = std::make_unique<Impl>(listener);
    p->playbin.reset(gst_element_factory_make("playbin", nullptr));
    if (!p->playbin) {
        *why = missingElement("playbin");
        return nullptr;
    }
    gst_object_ref_sink(p->playbin.get());

    ElementPtr sink = parseSink(audioSink, why);
    if (!sink)
        return nullptr;
    if (!PadPtr(gst_element_get_static_pad(sink.get(), "sink"))) {
        *why = QStringLiteral("音频输出“%1”没有输入端").arg(audioSink);
        return nullptr;
    }
    p->audioPad = renderingSinkPad(sink.get());
    if (p->audioPad)
        p->audioProbe = gst_pad_add_probe(p->audioPad.get(),
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), Impl::onSinkBuffer, p.get(),
            nullptr);

    // No stream can bring a picture or subtitle chain up: the flags leave them out, and should
    // one come all the same, its output is a sink that discards it.
    for (const char* property : { "video-sink", "text-sink" }) {
        GstElement* discard = gst_element_factory_make("fakesink", nullptr);
        if (discard)
            g_object_set(p->playbin.get(), property, discard, nullptr);
    }
    g_object_set(p->playbin.get(), "audio-sink", sink.get(), "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
    p->audioBin = std::move(sink);
    g_signal_connect(p->playbin.get(), "source-setup", G_CALLBACK(Impl::onSourceSetup), p.get());
    g_signal_connect(p->playbin.get(), "deep-element-added", G_CALLBACK(Impl::onDeepElementAdded), p.get());
    p->bus.reset(gst_element_get_bus(p->playbin.get()));
    gst_bus_set_sync_handler(p->bus.get(), Impl::onSyncMessage, p.get(), nullptr);
    return std::unique_ptr<StreamPipeline>(new StreamPipeline(std::move(p)));
}

bool StreamPipeline::start(const QString& url, QString* why, bool* startFailed)
{
    *startFailed = false;
    d->retire();
    d->takeLastError();
    gst_element_set_state(d->playbin.get(), GST_STATE_NULL);
    if (gst_element_set_state(d->playbin.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        *why = d->takeLastError();
        gst_element_set_state(d->playbin.get(), GST_STATE_NULL);
        d->retire();
        return false;
    }
    const quint64 generation = d->arm();
    {
        ElementPtr device = audioDeviceSink(d->audioBin.get());
        const std::lock_guard lock(d->deviceMutex);
        d->deviceSink = std::move(device);
    }
    g_object_set(d->playbin.get(), "uri", url.toUtf8().constData(), nullptr);
    qCDebug(lcPlayer) << "connecting to" << url;
    if (gst_element_set_state(d->playbin.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
        && d->generation == generation) {
        *why = d->takeLastError();
        *startFailed = true;
        d->retire();
    }
    return true;
}

void StreamPipeline::stop()
{
    d->retire();
    gst_element_set_state(d->playbin.get(), GST_STATE_NULL);
}

void StreamPipeline::setLatency(int milliseconds)
{
    d->latencyMs = milliseconds;
}

void StreamPipeline::setBufferMode(int mode)
{
    d->bufferMode = mode;
}

void StreamPipeline::setVolume(double volume)
{
    g_object_set(d->playbin.get(), "volume", volume, nullptr);
}

quint64 StreamPipeline::buffersOut() const
{
    return d->buffersOut.load(std::memory_order_relaxed);
}

bool StreamPipeline::outputAvailable(const QString& audioSink)
{
    QString why;
    if (!initGstreamer(&why))
        return false;
    const ElementPtr sink = parseSink(audioSink, &why);
    if (!sink)
        return false;
    const bool opened = gst_element_set_state(sink.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    const bool real = opened && audioDeviceSink(sink.get()) && !hasAutoFallback(sink.get());
    gst_element_set_state(sink.get(), GST_STATE_NULL);
    return real;
}

} // namespace radio
