#include "GstPlayer.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <gst/gst.h>
#include <mutex>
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

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using FactoryPtr = std::unique_ptr<GstElementFactory, ObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;
using IteratorPtr = std::unique_ptr<GstIterator, IteratorFree>;

// playbin's GstPlayFlags: audio and software volume only; a radio has no use for the
// video and subtitle chains.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;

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
        *why = detail.isEmpty() ? QStringLiteral("GStreamer cannot be initialised")
                                : QStringLiteral("GStreamer cannot be initialised: %1").arg(detail);
    }
    return ok;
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

    // Messages are tagged with the request that was current when they were posted.
    static GstBusSyncReply onSyncMessage(GstBus*, GstMessage* message, gpointer data)
    {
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

    // Fires once per request: the first buffer at the rendering sink.
    static GstPadProbeReturn onSinkBuffer(GstPad*, GstPadProbeInfo*, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
        if (self->audioArmed.load(std::memory_order_relaxed) != 0) {
            if (const quint64 generation = self->audioArmed.exchange(0)) {
                GstPlayer* owner = self->owner;
                postTo(owner, [owner, generation] { owner->onFirstAudio(generation); });
            }
        }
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

    // rtspsrc adds its pads once packets arrive; plain sources have a static one.
    static void onSourceSetup(GstElement*, GstElement* source, gpointer data)
    {
        auto* self = static_cast<Pipeline*>(data);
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

    GstPlayer* owner;
    ElementPtr playbin;
    BusPtr bus;
    PadPtr audioPad;
    gulong audioProbe = 0;
    std::atomic<quint64> generation { 0 };
    std::atomic<quint64> dataArmed { 0 };
    std::atomic<quint64> audioArmed { 0 };
    std::mutex errorMutex;
    QString lastError;
};

bool playerAvailable(QString* why)
{
    if (!initGstreamer(why))
        return false;
    for (const char* name : { "playbin", "rtspsrc" }) {
        if (!hasFactory(name)) {
            if (why)
                *why = QStringLiteral("The GStreamer element \"%1\" is not installed").arg(QLatin1String(name));
            return false;
        }
    }
    return true;
}

GstPlayer::GstPlayer(QString audioSink, QObject* parent)
    : Player(parent)
    , m_audioSink(std::move(audioSink))
{
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        try {
            reconnect();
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
        fail(QStringLiteral("The GStreamer element \"playbin\" is not installed"));
        return false;
    }
    gst_object_ref_sink(p->playbin.get());

    GError* raw = nullptr;
    ElementPtr sink(gst_parse_bin_from_description(m_audioSink.toUtf8().constData(), TRUE, &raw));
    ErrorPtr parseError(raw);
    if (sink)
        gst_object_ref_sink(sink.get());
    if (!sink || parseError) {
        fail(QStringLiteral("The audio output \"%1\" cannot be set up: %2")
                 .arg(m_audioSink, cleanDescription(errorText(parseError.get()))));
        return false;
    }
    if (!PadPtr(gst_element_get_static_pad(sink.get(), "sink"))) {
        fail(QStringLiteral("The audio output \"%1\" takes no input").arg(m_audioSink));
        return false;
    }
    p->audioPad = renderingSinkPad(sink.get());
    if (p->audioPad)
        p->audioProbe = gst_pad_add_probe(p->audioPad.get(),
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), Pipeline::onSinkBuffer,
            p.get(), nullptr);

    g_object_set(p->playbin.get(), "audio-sink", sink.get(), "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
    g_signal_connect(p->playbin.get(), "source-setup", G_CALLBACK(Pipeline::onSourceSetup), p.get());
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
    m_backoffMs = kFirstBackoffMs;
    return startStream();
}

bool GstPlayer::stop()
{
    if (!ensureSetUp())
        return false;
    m_reconnectTimer.stop();
    m_reachedPlaying = false;
    m_backoffMs = kFirstBackoffMs;
    Pipeline& p = *m_pipeline;
    gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
    ++p.generation;
    p.dataArmed = 0;
    p.audioArmed = 0;
    emit statusText(QStringLiteral("Stopped"));
    setState(Stopped);
    return true;
}

// READY first: uri only takes effect from there, and it ends the old session before the
// new one is opened.
bool GstPlayer::startStream()
{
    Pipeline& p = *m_pipeline;
    p.takeLastError();
    if (gst_element_set_state(p.playbin.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        const QString why = p.takeLastError();
        gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
        ++p.generation;
        p.dataArmed = 0;
        p.audioArmed = 0;
        setState(Stopped);
        fail(why.isEmpty() ? QStringLiteral("The audio output \"%1\" cannot be opened").arg(m_audioSink) : why);
        return false;
    }
    const quint64 generation = ++p.generation;
    p.dataArmed = generation;
    p.audioArmed = generation;
    g_object_set(p.playbin.get(), "uri", m_url.toUtf8().constData(), nullptr);
    emit statusText(QStringLiteral("Connecting to %1").arg(m_url));
    setState(Connecting, true);

    // A stream that cannot even start (an address no source handles) is a stream problem,
    // not a failed call: it ends like one that cannot be opened.
    if (gst_element_set_state(p.playbin.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
        && p.generation == generation) {
        const QString why = p.takeLastError();
        streamEnded(why.isEmpty() ? QStringLiteral("The stream cannot be started") : why);
    }
    return true;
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
    if (!m_pipeline || generation != m_pipeline->generation)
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
        streamEnded(QStringLiteral("The stream has ended"));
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
    default:
        break;
    }
}

void GstPlayer::onFirstData(quint64 generation)
{
    if (!m_pipeline || generation != m_pipeline->generation || m_state != Connecting)
        return;
    emit statusText(QStringLiteral("Buffering"));
    setState(Buffering);
}

void GstPlayer::onFirstAudio(quint64 generation)
{
    if (!m_pipeline || generation != m_pipeline->generation)
        return;
    m_reachedPlaying = true;
    m_backoffMs = kFirstBackoffMs;
    emit statusText(QStringLiteral("Playing"));
    setState(Playing);
}

// The stream is gone. One that played comes back by itself after a pause; one that never
// did is given up until the next command.
void GstPlayer::streamEnded(const QString& why)
{
    Pipeline& p = *m_pipeline;
    gst_element_set_state(p.playbin.get(), GST_STATE_NULL);
    ++p.generation;
    p.dataArmed = 0;
    p.audioArmed = 0;
    emit statusText(why);
    setState(Failed);
    if (m_reachedPlaying) {
        m_reconnectTimer.start(m_backoffMs);
        m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
    }
}

void GstPlayer::reconnect()
{
    if (m_pipeline && m_reachedPlaying)
        startStream();
}

} // namespace radio
