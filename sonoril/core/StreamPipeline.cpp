#include "StreamPipeline.h"

#include "GstElements.h"
#include "StreamPipelineImpl.h"

#include <gst/audio/audio.h>

Q_LOGGING_CATEGORY(lcPlayer, "sonoril.player", QtCriticalMsg)

namespace radio {

namespace {

// playbin's GstPlayFlags: audio and software volume only; a radio has no use for the
// video and subtitle chains.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;
// The kinds of job on the pipeline's own thread: a new state command replaces one that waits.
enum Job { StateJob, VolumeJob };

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

void PipelineCore::start(quint64 request, const QByteArray& url)
{
    takeLastError();
    shutDown();
    if (gst_element_set_state(playbin.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        const QString why = takeLastError();
        gst_element_set_state(playbin.get(), GST_STATE_NULL);
        relay([request, why](StreamPipeline::Impl& o) {
            if (o.requested == request)
                o.listener->pipelineOutputFailed(why);
        });
        return;
    }
    {
        ElementPtr device = audioDeviceSink(audioBin.get());
        const std::lock_guard lock(deviceMutex);
        deviceSink = std::move(device);
    }
    // The request is under way from here: told first, so that every report stamped with it
    // reaches the owner after.
    relay([request](StreamPipeline::Impl& o) {
        if (o.requested == request)
            o.active = request;
    });
    generation = request;
    dataArmed = request;
    audioArmed = request;
    g_object_set(playbin.get(), "uri", url.constData(), nullptr);
    if (gst_element_set_state(playbin.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        const QString why = takeLastError();
        post(request, [why](StreamPipeline::Impl& o) {
            o.retire();
            o.listener->pipelineStartFailed(why);
        });
    }
}

// The sound card's sink: the first sound is heard when the device's own position (its clock,
// the samples it has played less those still in its buffer) passes the first sample.
void StreamPipeline::Impl::pollDevice()
{
    if (!firstSampleDue) {
        renderPoll.stop();
        return;
    }
    ClockPtr clock;
    {
        const std::lock_guard lock(core->deviceMutex);
        if (core->deviceSink) {
            GST_OBJECT_LOCK(core->deviceSink.get());
            if (GstClock* provided = GST_AUDIO_BASE_SINK(core->deviceSink.get())->provided_clock)
                clock.reset(GST_CLOCK(gst_object_ref(provided)));
            GST_OBJECT_UNLOCK(core->deviceSink.get());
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
void StreamPipeline::Impl::awaitRendering()
{
    {
        const std::lock_guard lock(core->deviceMutex);
        if (core->deviceSink)
            return;
    }
    if (!firstAudioTime || !reachedPlayingState)
        return;
    const GstClockTime runningTime = *std::exchange(firstAudioTime, std::nullopt);
    GstElement* playbin = core->playbin.get();

    const ClockPtr clock(gst_element_get_clock(playbin));
    if (clock && GST_CLOCK_TIME_IS_VALID(runningTime)) {
        // The same question playbin asks its sinks before it sets their latency.
        GstClockTime latency = 0;
        const QueryPtr query(gst_query_new_latency());
        if (gst_element_query(playbin, query.get())) {
            gboolean live = FALSE;
            GstClockTime min = 0;
            gst_query_parse_latency(query.get(), &live, &min, nullptr);
            if (live && GST_CLOCK_TIME_IS_VALID(min))
                latency = min;
        }
        const GstClockTime when = gst_element_get_base_time(playbin) + runningTime + latency;
        const bool waiting = renderWait.start(clock.get(), when,
            [c = core.get(), stamp = active] { c->post(stamp, [](Impl& o) { o.listener->pipelineRendered(); }); });
        if (waiting)
            return;
    }
    // No clock or no time stamp: the sink plays the buffer as it comes.
    listener->pipelineRendered();
}

StreamPipeline::StreamPipeline(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

StreamPipeline::~StreamPipeline() = default;

std::unique_ptr<StreamPipeline> StreamPipeline::create(const QString& audioSink, Listener* listener, QString* why)
{
    if (!initGstreamer(why))
        return nullptr;
    auto core = std::make_shared<PipelineCore>();
    core->playbin.reset(gst_element_factory_make("playbin", nullptr));
    if (!core->playbin) {
        *why = missingElement("playbin");
        return nullptr;
    }
    gst_object_ref_sink(core->playbin.get());

    ElementPtr sink = parseSink(audioSink, why);
    if (!sink)
        return nullptr;
    if (!PadPtr(gst_element_get_static_pad(sink.get(), "sink"))) {
        *why = QStringLiteral("音频输出“%1”没有输入端").arg(audioSink);
        return nullptr;
    }
    core->audioPad = renderingSinkPad(sink.get());
    if (core->audioPad)
        core->audioProbe = gst_pad_add_probe(core->audioPad.get(),
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), PipelineCore::onSinkBuffer,
            core.get(), nullptr);

    // No stream can bring a picture or subtitle chain up: the flags leave them out, and should
    // one come all the same, its output is a sink that discards it.
    for (const char* property : { "video-sink", "text-sink" }) {
        GstElement* discard = gst_element_factory_make("fakesink", nullptr);
        if (discard)
            g_object_set(core->playbin.get(), property, discard, nullptr);
    }
    g_object_set(core->playbin.get(), "audio-sink", sink.get(), "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
    core->audioBin = std::move(sink);
    g_signal_connect(core->playbin.get(), "source-setup", G_CALLBACK(PipelineCore::onSourceSetup), core.get());
    g_signal_connect(
        core->playbin.get(), "deep-element-added", G_CALLBACK(PipelineCore::onDeepElementAdded), core.get());
    core->bus.reset(gst_element_get_bus(core->playbin.get()));
    gst_bus_set_sync_handler(core->bus.get(), PipelineCore::onSyncMessage, core.get(), nullptr);
    return std::unique_ptr<StreamPipeline>(new StreamPipeline(std::make_unique<Impl>(listener, std::move(core))));
}

void StreamPipeline::start(const QString& url)
{
    if (d->closed)
        return;
    const quint64 request = d->retire();
    qCDebug(lcPlayer) << "connecting to" << url;
    d->commands.post(StateJob, [c = d->core, request, url = url.toUtf8()] { c->start(request, url); });
}

void StreamPipeline::stop()
{
    if (d->closed)
        return;
    d->retire();
    d->commands.post(StateJob, [c = d->core] { c->shutDown(); });
}

void StreamPipeline::close()
{
    d->close();
}

void StreamPipeline::setLatency(int milliseconds)
{
    d->core->latencyMs = milliseconds;
}

void StreamPipeline::setBufferMode(int mode)
{
    d->core->bufferMode = mode;
}

void StreamPipeline::setVolume(double volume)
{
    d->commands.post(VolumeJob, [c = d->core, volume] { g_object_set(c->playbin.get(), "volume", volume, nullptr); });
}

quint64 StreamPipeline::buffersOut() const
{
    return d->core->buffersOut.load(std::memory_order_relaxed);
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
