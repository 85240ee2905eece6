#include "GstElements.h"
#include "StreamPipelineImpl.h"
#include "XiphConfig.h"

#include <gst/audio/audio.h>
#include <gst/sdp/sdp.h>

// What GStreamer calls on its own threads: each report is handed to the owner's thread,
// stamped with the request it belongs to.
namespace radio {

namespace {

// playbin queues up to 1 s before the output. Behind a jitter buffer of less latency than
// that the queue never fills, and the jitter buffer's thread sleeps on an empty queue of its
// own, woken by the network thread for every packet: both pay for each wake. Held below the
// latency, the queue stays full and the jitter buffer holds the rest, as at its default 2 s;
// what plays when is the same. At 500 ms through PulseAudio this took our CPU from 1.21 to
// 0.97 times gst-launch-1.0's (bench/radio, both playing one station at once).
constexpr guint64 kOutputQueueNs = 200 * GST_MSECOND;

} // namespace

void PipelineCore::onSdp(GstElement*, GstSDPMessage* sdp, gpointer)
{
    repairXiphConfigurations(sdp);
}

// Only the streams a radio plays: rtspsrc then neither sets up nor receives the rest.
gboolean PipelineCore::onSelectStream(GstElement*, guint, GstCaps* caps, gpointer)
{
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const gchar* media = s ? gst_structure_get_string(s, "media") : nullptr;
    return !media || g_str_equal(media, "audio");
}

// Messages are tagged with the request that was current when they were posted. Every
// one is dropped here, and a handler that drops a message owns it.
GstBusSyncReply PipelineCore::onSyncMessage(GstBus*, GstMessage* message, gpointer data)
{
    const MessagePtr dropped(message);
    auto* self = static_cast<PipelineCore*>(data);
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
    self->post(self->generation.load(), [m = MessagePtr(gst_message_ref(message))](StreamPipeline::Impl& o) {
        if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_STATE_CHANGED) {
            GstState newState = GST_STATE_VOID_PENDING;
            gst_message_parse_state_changed(m.get(), nullptr, &newState, nullptr);
            if (newState == GST_STATE_PLAYING) {
                o.reachedPlayingState = true;
                o.awaitRendering();
            }
        }
        o.listener->pipelineMessage(m.get());
    });
    return GST_BUS_DROP;
}

// Fires once per request: the first buffer out of the network source.
GstPadProbeReturn PipelineCore::onSourceBuffer(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* self = static_cast<PipelineCore*>(data);
    if (self->dataArmed.load(std::memory_order_relaxed) != 0) {
        if (const quint64 generation = self->dataArmed.exchange(0))
            self->post(generation, [](StreamPipeline::Impl& o) { o.listener->pipelineDataArrived(); });
    }
    return GST_PAD_PROBE_REMOVE;
}

// Fires for the first buffers of a request at the output. The first one gives its running
// time (the sink holds it back until that time plus the latency). With a sound card's own
// sink behind, the one after it finds where in the device's stream the first was written.
GstPadProbeReturn PipelineCore::onSinkBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<PipelineCore*>(data);
    self->buffersOut.fetch_add(1, std::memory_order_relaxed);
    if (self->audioArmed.load(std::memory_order_relaxed) == 0 && self->sampleArmed.load(std::memory_order_relaxed) == 0)
        return GST_PAD_PROBE_OK;
    const bool isList = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST;
    GstBuffer* buffer
        = isList ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0) : GST_PAD_PROBE_INFO_BUFFER(info);
    const gsize bytes = isList ? gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                               : (buffer ? gst_buffer_get_size(buffer) : 0);

    if (const quint64 generation = self->audioArmed.exchange(0)) {
        const GstClockTime runningTime = runningTimeAt(pad, buffer);
        self->post(generation, [runningTime](StreamPipeline::Impl& o) {
            o.firstAudioTime = runningTime;
            o.listener->pipelineDataArrived();
            o.awaitRendering();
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
        self->post(generation, [due](StreamPipeline::Impl& o) {
            o.firstSampleDue = due;
            o.renderPoll.start();
            o.pollDevice();
        });
    }
    return GST_PAD_PROBE_OK;
}

void PipelineCore::watchSourcePad(GstPad* pad, PipelineCore* self)
{
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            onSourceBuffer, self, nullptr);
}

void PipelineCore::onSourcePadAdded(GstElement*, GstPad* pad, gpointer data)
{
    watchSourcePad(pad, static_cast<PipelineCore*>(data));
}

// autoaudiosink chooses its output (a child it adds) only once playbin links it, at each
// connect. Its own fake sink means no real output was found.
void PipelineCore::onDeepElementAdded(GstBin*, GstBin* parent, GstElement* element, gpointer data)
{
    auto* self = static_cast<PipelineCore*>(data);
    const QLatin1String factory = factoryName(element);
    // Only rtpbin's collision checks would read the sender's address, and a station is one
    // sender; without it each packet is one allocation lighter.
    if (factory == QLatin1String("udpsrc")) {
        g_object_set(element, "retrieve-sender-address", FALSE, nullptr);
        return;
    }
    if (factory == QLatin1String("queue") && g_str_equal(GST_OBJECT_NAME(element), "aqueue")) {
        g_object_set(element, "max-size-time", kOutputQueueNs, nullptr);
        return;
    }
    if (!gst_object_has_as_ancestor(GST_OBJECT(element), GST_OBJECT(self->audioBin.get())))
        return;
    if (GST_IS_AUDIO_BASE_SINK(element)) {
        const std::lock_guard lock(self->deviceMutex);
        self->deviceSink.reset(GST_ELEMENT(gst_object_ref(element)));
        return;
    }
    if (factory == QLatin1String("fakesink") && factoryName(GST_ELEMENT(parent)) == QLatin1String("autoaudiosink"))
        self->post(self->generation.load(), [](StreamPipeline::Impl& o) { o.listener->pipelineOutputMissing(); });
}

// rtspsrc adds its pads once packets arrive; plain sources have a static one.
void PipelineCore::onSourceSetup(GstElement*, GstElement* source, gpointer data)
{
    auto* self = static_cast<PipelineCore*>(data);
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

} // namespace radio
