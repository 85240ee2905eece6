#include "GstPlayer.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <functional>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace radio {

namespace {

struct ObjectUnref
{
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct MessageUnref
{
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree
{
    void operator()(gchar* text) const { g_free(text); }
};
struct IteratorFree
{
    void operator()(GstIterator* it) const { gst_iterator_free(it); }
};
struct EventUnref
{
    void operator()(GstEvent* event) const { gst_event_unref(event); }
};
struct QueryUnref
{
    void operator()(GstQuery* query) const { gst_query_unref(query); }
};
struct ClockIdRelease
{
    void operator()(GstClockID id) const
    {
        gst_clock_id_unschedule(id);
        gst_clock_id_unref(id);
    }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using FactoryPtr = std::unique_ptr<GstElementFactory, ObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;
using IteratorPtr = std::unique_ptr<GstIterator, IteratorFree>;
using EventPtr = std::unique_ptr<GstEvent, EventUnref>;
using QueryPtr = std::unique_ptr<GstQuery, QueryUnref>;
using ClockPtr = std::unique_ptr<GstClock, ObjectUnref>;
using ClockIdPtr = std::unique_ptr<std::remove_pointer_t<GstClockID>, ClockIdRelease>;

// playbin's GstPlayFlags: audio and software volume only; a radio has no use for the
// video and subtitle chains.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

// rtspsrc's jitter buffer (2 s unless set) holds the first packet back for this long, and the
// sink then plays every packet this much after it came in; the first sound comes about twice
// this after the click. Measured over a lossy link (bench/radio, RTSP over TCP, whose lost
// segments stall the stream until resent): at 3% loss with stalls up to 0.6 s, 500 ms was the
// least without gaps; at 5% with stalls up to 1 s, 1 s gave 4 gaps a minute and 500 ms 24.
constexpr int kStreamLatencyMs = 1000;
// How often the device's position is read while the first sound is on its way.
constexpr int kRenderPollMs = 5;

constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;
// rtspsrc may wait for ever on a session the server has dropped right after PLAY (it keeps
// the UDP ports open once any RTCP came in). Its own UDP timeout and TCP retry take well
// under this.
constexpr int kFirstDataTimeoutMs = 15000;

// The player's descriptions end without blanks or full stops; the window adds its own.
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

// Sources of live streams, whose end is a drop rather than the end of what was to be played.
bool isLiveAddress(const QString& url)
{
    const QString scheme = url.section(u':', 0, 0).toLower();
    return scheme.startsWith(QLatin1String("rtsp")) || scheme == QLatin1String("rtp") || scheme == QLatin1String("udp")
        || scheme == QLatin1String("srt");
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
            } catch (const std::exception&) {
            } catch (...) {
            }
        },
        Qt::QueuedConnection);
}

// The element that actually renders: the first sink inside the parsed bin (itself a bin
// for autoaudiosink and the like), so "playing" means audio reached the output.
PadPtr renderingSinkPad(GstElement* bin)
{
    PadPtr pad;
    if (GST_IS_BIN(bin)) {
        IteratorPtr it(gst_bin_iterate_sinks(GST_BIN(bin)));
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
            auto* sink = GST_ELEMENT(g_value_get_object(&item));
            pad.reset(gst_element_get_static_pad(sink, "sink"));
            g_value_unset(&item);
        }
    }
    if (!pad)
        pad.reset(gst_element_get_static_pad(bin, "sink"));
    return pad;
}

// Every element below `bin`, depth first, `bin` included.
void forEachElement(GstElement* element, const std::function<void(GstElement*)>& fn)
{
    fn(element);
    if (!GST_IS_BIN(element))
        return;
    IteratorPtr it(gst_bin_iterate_elements(GST_BIN(element)));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        forEachElement(GST_ELEMENT(g_value_get_object(&item)), fn);
        g_value_unset(&item);
    }
}

QLatin1String factoryName(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    return QLatin1String(name ? name : "");
}

// The sound card's own sink below `bin`, once it is READY (autoaudiosink picks its child
// then); none for sinks that only pretend to play.
ElementPtr audioDeviceSink(GstElement* bin)
{
    ElementPtr found;
    forEachElement(bin, [&](GstElement* e) {
        if (!found && GST_IS_AUDIO_BASE_SINK(e))
            found.reset(GST_ELEMENT(gst_object_ref(e)));
    });
    return found;
}

// Vorbis and Theora over RTP carry their codec set-up in the SDP as a packed configuration:
// a count of packed headers, then per header a 24-bit ident and a 16-bit length of what
// follows. Some servers (VLC among them) write the size of the whole configuration as that
// length, which rtpvorbisdepay refuses; with one header the right length is what is left.
QByteArray repairedPackedConfiguration(QByteArray config)
{
    constexpr qsizetype kHead = 4 + 3 + 2;
    if (config.size() <= kHead || config.size() - kHead > 0xffff)
        return config;
    const auto byte = [&](qsizetype i) { return quint32(quint8(config[i])); };
    const quint32 count = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    const quint32 length = byte(7) << 8 | byte(8);
    const quint32 left = quint32(config.size() - kHead);
    if (count == 1 && length > left) {
        config[7] = char(left >> 8);
        config[8] = char(left & 0xff);
    }
    return config;
}

// Mends the packed configurations of the SDP's Vorbis and Theora streams before rtspsrc sets
// them up.
void repairXiphConfigurations(GstSDPMessage* sdp)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        bool xiph = false;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (g_strcmp0(attr->key, "rtpmap") == 0 && attr->value) {
                const QByteArray map = QByteArray(attr->value).toUpper();
                xiph = xiph || map.contains(" VORBIS/") || map.contains(" THEORA/");
            }
        }
        if (!xiph)
            continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (g_strcmp0(attr->key, "fmtp") != 0 || !attr->value)
                continue;
            QByteArray value(attr->value);
            const QByteArray key("configuration=");
            const qsizetype begin = value.indexOf(key);
            if (begin < 0)
                continue;
            const qsizetype from = begin + key.size();
            qsizetype to = value.indexOf(';', from);
            if (to < 0)
                to = value.size();
            const QByteArray config = QByteArray::fromBase64(value.mid(from, to - from).trimmed());
            const QByteArray repaired = repairedPackedConfiguration(config);
            if (repaired == config)
                continue;
            value.replace(from, to - from, repaired.toBase64());
            GstSDPAttribute replacement;
            gst_sdp_attribute_set(&replacement, "fmtp", value.constData());
            gst_sdp_media_replace_attribute(media, a, &replacement);
        }
    }
}

bool hasProperty(gpointer object, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// The running time of `buffer` in the segment that `pad` has now; none when it has no
// time stamp or the segment is not in time.
GstClockTime runningTimeAt(GstPad* pad, GstBuffer* buffer)
{
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_CLOCK_TIME_NONE;
    const EventPtr event(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    if (!event)
        return GST_CLOCK_TIME_NONE;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    if (!segment || segment->format != GST_FORMAT_TIME)
        return GST_CLOCK_TIME_NONE;
    return gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
}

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

} // namespace

struct GstPlayer::Pipeline
{
    explicit Pipeline(GstPlayer* owner)
        : owner(owner)
    {
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    ~Pipeline()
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
        auto* self = static_cast<Pipeline*>(data);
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
        const quint64 generation = self->generation.load();
        GstPlayer* owner = self->owner;
        postTo(owner, [owner, generation, m = MessagePtr(gst_message_ref(message))] {
            owner->onBusMessage(generation, m.get());
        });
        return GST_BUS_DROP;
    }

    // Fires once per request: the first buffer out of the network source.
    static GstPadProbeReturn onSourceBuffer(GstPad*, GstPadProbeInfo*, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
        if (self->dataArmed.load(std::memory_order_relaxed) != 0) {
            if (const quint64 generation = self->dataArmed.exchange(0)) {
                GstPlayer* owner = self->owner;
                postTo(owner, [owner, generation] { owner->onFirstData(generation); });
            }
        }
        return GST_PAD_PROBE_REMOVE;
    }

    // Fires for the first buffers of a request at the output. The first one gives its running
    // time (the sink holds it back until that time plus the latency). With a sound card's own
    // sink behind, the one after it finds where in the device's stream the first was written.
    static GstPadProbeReturn onSinkBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
        if (self->audioArmed.load(std::memory_order_relaxed) == 0
            && self->sampleArmed.load(std::memory_order_relaxed) == 0)
            return GST_PAD_PROBE_OK;
        const bool isList = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST;
        GstBuffer* buffer
            = isList ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0) : GST_PAD_PROBE_INFO_BUFFER(info);
        const gsize bytes = isList ? gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                                   : (buffer ? gst_buffer_get_size(buffer) : 0);
        GstPlayer* owner = self->owner;

        if (const quint64 generation = self->audioArmed.exchange(0)) {
            const GstClockTime runningTime = runningTimeAt(pad, buffer);
            postTo(owner, [owner, generation, runningTime] { owner->onFirstAudio(generation, runningTime); });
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
        if (self->sampleArmed.exchange(0) == generation)
            postTo(owner, [owner, generation, due] { owner->onFirstSample(generation, due); });
        return GST_PAD_PROBE_OK;
    }

    static void watchSourcePad(GstPad* pad, Pipeline* self)
    {
        if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                onSourceBuffer, self, nullptr);
    }

    static void onSourcePadAdded(GstElement*, GstPad* pad, gpointer data)
    {
        watchSourcePad(pad, static_cast<Pipeline*>(data));
    }

    // autoaudiosink chooses its output (a child it adds) only once playbin links it, at each
    // connect. Its own fake sink means no real output was found.
    static void onDeepElementAdded(GstBin*, GstBin* parent, GstElement* element, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
        if (!gst_object_has_as_ancestor(GST_OBJECT(element), GST_OBJECT(self->audioBin.get())))
            return;
        if (GST_IS_AUDIO_BASE_SINK(element)) {
            const std::lock_guard lock(self->deviceMutex);
            self->deviceSink.reset(GST_ELEMENT(gst_object_ref(element)));
            return;
        }
        if (factoryName(element) == QLatin1String("fakesink")
            && factoryName(GST_ELEMENT(parent)) == QLatin1String("autoaudiosink")) {
            const quint64 generation = self->generation.load();
            GstPlayer* owner = self->owner;
            postTo(owner, [owner, generation] { owner->onOutputMissing(generation); });
        }
    }

    // rtspsrc adds its pads once packets arrive; plain sources have a static one.
    static void onSourceSetup(GstElement*, GstElement* source, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
        if (hasProperty(source, "latency"))
            g_object_set(source, "latency", guint(self->latencyMs.load()), nullptr);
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

    QString takeLastError()
    {
        const std::lock_guard lock(errorMutex);
        return std::exchange(lastError, QString());
    }

    // Ends the current request: nothing it started may report any more.
    void retire()
    {
        renderWait.cancel();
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
        const quint64 current = generation.load();
        dataArmed = current;
        audioArmed = current;
        active = current;
        return current;
    }

    // Whether a report stamped `stamp` belongs to the request under way. Between requests
    // (after a stop or a failure) none does, also what the pipeline posts while it shuts down.
    bool current(quint64 stamp) const { return active != 0 && stamp == active; }

    GstPlayer* owner;
    ElementPtr playbin;
    BusPtr bus;
    PadPtr audioPad;
    gulong audioProbe = 0;
    std::atomic<quint64> generation { 0 };
    quint64 active = 0; // GUI thread only: the request under way, 0 when none
    std::atomic<quint64> dataArmed { 0 };
    std::atomic<quint64> audioArmed { 0 };
    std::atomic<quint64> sampleArmed { 0 };
    std::atomic<int> latencyMs { kStreamLatencyMs };
    ElementPtr audioBin; // the output as parsed from its description
    std::mutex deviceMutex;
    ElementPtr deviceSink; // the sound card's sink of the current request; none for pretend sinks
    gsize pendingBytes = 0; // streaming thread only: the size of the first buffer written
    std::mutex errorMutex;
    QString lastError;

    // GUI thread only: what is known of the current request's first sound.
    std::optional<GstClockTime> firstAudioTime; // running time of its first buffer at the sink
    bool reachedPlayingState = false; // playbin is PLAYING, so its clock and base time are set
    std::optional<GstClockTime> firstSampleDue; // the device's position at which the first sound plays
    ClockWait renderWait;
};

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

GstPlayer::GstPlayer(QString audioSink, QObject* parent)
    : Player(parent)
    , m_audioSink(std::move(audioSink))
{
    m_latencyMs = kStreamLatencyMs;
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        try {
            reconnect();
        } catch (...) {
        }
    });
    m_renderPoll.setInterval(kRenderPollMs);
    connect(&m_renderPoll, &QTimer::timeout, this, [this] {
        try {
            if (m_pipeline)
                pollDevice();
        } catch (...) {
        }
    });
    m_firstDataTimer.setSingleShot(true);
    m_firstDataTimer.setInterval(kFirstDataTimeoutMs);
    connect(&m_firstDataTimer, &QTimer::timeout, this, [this] {
        try {
            if (m_pipeline && m_state == Connecting)
                streamEnded(QStringLiteral("No data came from the stream"));
        } catch (...) {
        }
    });
}

GstPlayer::~GstPlayer() = default;

bool GstPlayer::ensureSetUp()
{
    if (m_pipeline)
        return true;

    QString why;
    if (!initGstreamer(&why)) {
        fail(why);
        return false;
    }
    auto p = std::make_unique<Pipeline>(this);
    p->playbin.reset(gst_element_factory_make("playbin", nullptr));
    if (!p->playbin) {
        fail(missingElement("playbin"));
        return false;
    }
    gst_object_ref_sink(p->playbin.get());

    GError* raw = nullptr;
    ElementPtr sink(gst_parse_bin_from_description(m_audioSink.toUtf8().constData(), TRUE, &raw));
    ErrorPtr parseError(raw);
    if (sink)
        gst_object_ref_sink(sink.get());
    if (!sink || parseError) {
        const QString detail = cleanDescription(errorText(parseError.get()));
        fail(detail.isEmpty() ? QStringLiteral("无法设置音频输出“%1”").arg(m_audioSink)
                              : QStringLiteral("无法设置音频输出“%1”：%2").arg(m_audioSink, detail));
        return false;
    }
    if (!PadPtr(gst_element_get_static_pad(sink.get(), "sink"))) {
        fail(QStringLiteral("音频输出“%1”没有输入端").arg(m_audioSink));
        return false;
    }
    p->audioPad = renderingSinkPad(sink.get());
    if (p->audioPad)
        p->audioProbe = gst_pad_add_probe(p->audioPad.get(),
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), Pipeline::onSinkBuffer,
            p.get(), nullptr);

    // No stream can bring a picture or subtitle chain up: the flags leave them out, and should
    // one come all the same, its output is a sink that discards it.
    for (const char* property : { "video-sink", "text-sink" }) {
        GstElement* discard = gst_element_factory_make("fakesink", nullptr);
        if (discard)
            g_object_set(p->playbin.get(), property, discard, nullptr);
    }
    g_object_set(p->playbin.get(), "audio-sink", sink.get(), "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
    p->audioBin = std::move(sink);
    p->latencyMs = m_latencyMs;
    g_signal_connect(p->playbin.get(), "source-setup", G_CALLBACK(Pipeline::onSourceSetup), p.get());
    g_signal_connect(p->playbin.get(), "deep-element-added", G_CALLBACK(Pipeline::onDeepElementAdded), p.get());
    p->bus.reset(gst_element_get_bus(p->playbin.get()));
    gst_bus_set_sync_handler(p->bus.get(), Pipeline::onSyncMessage, p.get(), nullptr);

    m_pipeline = std::move(p);
    return true;
}

bool GstPlayer::setSource(const QString& url)
{
    if (!ensureSetUp())
        return false;
    m_reconnectTimer.stop();
    m_url = url;
    m_reachedPlaying = false;
    m_awaitingOutput = false;
    m_outputErrorShown = false;
    m_backoffMs = kFirstBackoffMs;
    return startStream();
}

bool GstPlayer::stop()
{
    if (!ensureSetUp())
        return false;
    m_reconnectTimer.stop();
    m_reachedPlaying = false;
    m_awaitingOutput = false;
    m_outputErrorShown = false;
    m_backoffMs = kFirstBackoffMs;
    Pipeline& p = *m_pipeline;
    endRequest();
    gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
    emit statusText(QStringLiteral("Stopped"));
    setState(Stopped);
    return true;
}

void GstPlayer::setStreamLatency(int milliseconds)
{
    m_latencyMs = std::max(0, milliseconds);
    if (m_pipeline)
        m_pipeline->latencyMs = m_latencyMs;
}

// Through NULL to READY: that ends the old session before the new one is opened, and has
// autoaudiosink choose its output anew, so one that appeared or went since is seen.
bool GstPlayer::startStream()
{
    Pipeline& p = *m_pipeline;
    endRequest();
    p.takeLastError();
    gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
    if (gst_element_set_state(p.playbin.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        const QString why = p.takeLastError();
        gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
        endRequest();
        const QString text = why.isEmpty() ? QStringLiteral("无法打开音频输出“%1”").arg(m_audioSink) : why;
        // An output that went away under a stream that played is waited for, as one that
        // autoaudiosink cannot find.
        if (m_reachedPlaying || m_awaitingOutput) {
            setState(Connecting, true);
            outputMissing(text);
            return true;
        }
        setState(Stopped);
        fail(text);
        return false;
    }
    const quint64 generation = p.arm();
    {
        ElementPtr device = audioDeviceSink(p.audioBin.get());
        const std::lock_guard lock(p.deviceMutex);
        p.deviceSink = std::move(device);
    }
    g_object_set(p.playbin.get(), "uri", m_url.toUtf8().constData(), nullptr);
    emit statusText(QStringLiteral("Connecting to %1").arg(m_url));
    setState(Connecting, true);
    m_firstDataTimer.start();

    // A stream that cannot even start (an address no source handles) is a stream problem,
    // not a failed call: it ends like one that cannot be opened.
    if (gst_element_set_state(p.playbin.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
        && p.generation == generation) {
        const QString why = p.takeLastError();
        streamEnded(why.isEmpty() ? QStringLiteral("The stream cannot be started") : why);
    }
    return true;
}

void GstPlayer::onOutputMissing(quint64 generation)
{
    if (m_pipeline && m_pipeline->current(generation))
        outputMissing(QStringLiteral("没有找到可用的音频输出设备，声音无法播放"));
}

// Nothing would be heard: a failure to play, said once until sound comes again, and tried
// again with the usual pauses until an output is there.
void GstPlayer::outputMissing(const QString& description)
{
    Pipeline& p = *m_pipeline;
    endRequest();
    gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
    emit statusText(description);
    setState(Failed);
    if (!std::exchange(m_outputErrorShown, true))
        fail(description);
    m_awaitingOutput = true;
    m_reconnectTimer.start(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
}

// Nothing of the current request may report any more.
void GstPlayer::endRequest()
{
    m_pipeline->retire();
    m_firstDataTimer.stop();
    m_renderPoll.stop();
}

void GstPlayer::setState(int newState, bool always)
{
    if (newState == m_state && !always)
        return;
    const int old = std::exchange(m_state, newState);
    emit stateChanged(old, newState);
}

void GstPlayer::fail(const QString& description)
{
    emit error(cleanDescription(description));
}

void GstPlayer::onBusMessage(quint64 generation, GstMessage* message)
{
    if (!m_pipeline || !m_pipeline->current(generation))
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        ErrorPtr error(raw);
        streamEnded(cleanDescription(errorText(error.get())));
        break;
    }
    case GST_MESSAGE_EOS:
        // A live station that ends (its server sent RTCP BYE, as some do when the file they
        // loop starts again) has only dropped: the first try to get it back comes at once.
        streamEnded(QStringLiteral("The stream has ended"), isLiveAddress(m_url));
        break;
    case GST_MESSAGE_WARNING: {
        GError* raw = nullptr;
        gst_message_parse_warning(message, &raw, nullptr);
        ErrorPtr warning(raw);
        emit statusText(cleanDescription(errorText(warning.get())));
        break;
    }
    case GST_MESSAGE_BUFFERING: {
        gint percent = 0;
        gst_message_parse_buffering(message, &percent);
        emit statusText(QStringLiteral("Buffering %1%").arg(percent));
        if (m_state == Connecting)
            setState(Buffering);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
        if (newState == GST_STATE_PLAYING) {
            m_pipeline->reachedPlayingState = true;
            awaitRendering();
        }
        break;
    }
    default:
        break;
    }
}

void GstPlayer::onFirstData(quint64 generation)
{
    if (!m_pipeline || !m_pipeline->current(generation) || m_state != Connecting)
        return;
    m_firstDataTimer.stop();
    emit statusText(QStringLiteral("Buffering"));
    setState(Buffering);
}

void GstPlayer::onFirstAudio(quint64 generation, quint64 runningTime)
{
    if (!m_pipeline || !m_pipeline->current(generation))
        return;
    m_pipeline->firstAudioTime = runningTime;
    if (m_state == Connecting) {
        m_firstDataTimer.stop();
        emit statusText(QStringLiteral("Buffering"));
        setState(Buffering);
    }
    awaitRendering();
}

// The sound card's sink: the first sound is heard when the device's own position (its
// clock, the samples it has played less those still in its buffer) passes the first sample.
void GstPlayer::onFirstSample(quint64 generation, quint64 due)
{
    if (!m_pipeline || !m_pipeline->current(generation))
        return;
    m_pipeline->firstSampleDue = due;
    m_renderPoll.start();
    pollDevice();
}

void GstPlayer::pollDevice()
{
    Pipeline& p = *m_pipeline;
    if (!p.firstSampleDue) {
        m_renderPoll.stop();
        return;
    }
    ClockPtr clock;
    {
        const std::lock_guard lock(p.deviceMutex);
        if (p.deviceSink) {
            GST_OBJECT_LOCK(p.deviceSink.get());
            if (GstClock* provided = GST_AUDIO_BASE_SINK(p.deviceSink.get())->provided_clock)
                clock.reset(GST_CLOCK(gst_object_ref(provided)));
            GST_OBJECT_UNLOCK(p.deviceSink.get());
        }
    }
    if (!clock || !GST_IS_AUDIO_CLOCK(clock.get()))
        return;
    const GstClockTime position = gst_audio_clock_get_time(GST_AUDIO_CLOCK(clock.get()));
    if (GST_CLOCK_TIME_IS_VALID(position) && position >= *p.firstSampleDue) {
        p.firstSampleDue.reset();
        m_renderPoll.stop();
        onRendered(p.generation);
    }
}

// Any other sink plays a buffer when the pipeline clock reaches the base time plus the
// buffer's running time plus the latency.
void GstPlayer::awaitRendering()
{
    Pipeline& p = *m_pipeline;
    {
        const std::lock_guard lock(p.deviceMutex);
        if (p.deviceSink)
            return;
    }
    if (!p.firstAudioTime || !p.reachedPlayingState)
        return;
    const GstClockTime runningTime = *std::exchange(p.firstAudioTime, std::nullopt);
    const quint64 generation = p.generation;

    const ClockPtr clock(gst_element_get_clock(p.playbin.get()));
    if (clock && GST_CLOCK_TIME_IS_VALID(runningTime)) {
        // The same question playbin asks its sinks before it sets their latency.
        GstClockTime latency = 0;
        const QueryPtr query(gst_query_new_latency());
        if (gst_element_query(p.playbin.get(), query.get())) {
            gboolean live = FALSE;
            GstClockTime min = 0;
            gst_query_parse_latency(query.get(), &live, &min, nullptr);
            if (live && GST_CLOCK_TIME_IS_VALID(min))
                latency = min;
        }
        const GstClockTime when = gst_element_get_base_time(p.playbin.get()) + runningTime + latency;
        const bool waiting = p.renderWait.start(clock.get(), when,
            [owner = this, generation] { postTo(owner, [owner, generation] { owner->onRendered(generation); }); });
        if (waiting)
            return;
    }
    // No clock or no time stamp: the sink plays the buffer as it comes.
    onRendered(generation);
}

void GstPlayer::onRendered(quint64 generation)
{
    if (!m_pipeline || !m_pipeline->current(generation))
        return;
    m_reachedPlaying = true;
    m_awaitingOutput = false;
    m_outputErrorShown = false;
    m_backoffMs = kFirstBackoffMs;
    emit statusText(QStringLiteral("Playing"));
    setState(Playing);
}

// The stream is gone. One that played comes back by itself after a pause (none for the
// first try when `atOnce`); one that never did is given up until the next command.
void GstPlayer::streamEnded(const QString& why, bool atOnce)
{
    Pipeline& p = *m_pipeline;
    endRequest();
    gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
    emit statusText(why);
    setState(Failed);
    if (m_reachedPlaying || m_awaitingOutput) {
        if (atOnce && m_backoffMs == kFirstBackoffMs) {
            m_reconnectTimer.start(0);
            return;
        }
        m_reconnectTimer.start(m_backoffMs);
        m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
    }
}

void GstPlayer::reconnect()
{
    if (m_pipeline && (m_reachedPlaying || m_awaitingOutput))
        startStream();
}

} // namespace radio
