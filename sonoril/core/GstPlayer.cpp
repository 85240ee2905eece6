#include "GstPlayer.h"

#include "GstHandles.h"
#include "Guarded.h"
#include "Log.h"

#include <QMetaObject>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace radio {

namespace {

// rtspsrc's jitter buffer (2 s unless set) holds the first packet back for this long, and the
// sink then plays every packet this much after it came in; the first sound comes about twice
// this after the click, also when a lost station comes back. Measured over a lossy link
// (bench/radio, RTSP over TCP, whose lost segments stall the stream until resent): at 3% loss
// with stalls up to 0.6 s, 500 ms was the least without gaps; at 5% with stalls up to 1 s,
// 1 s gave 4 gaps a minute and 500 ms 24. 1 s puts the first sound 2.1 s after the click, too
// late for a station that returns to be heard within 2 s.
constexpr int kStreamLatencyMs = 500;
// rtspsrc's own timing for the jitter buffer (slaved to the arrival times). Timing by RTP time
// stamps alone ("buffer", 2) starts cleaner: in the first 5 s at 500 ms, 0-7 steps of a quarter
// of full scale against 1-15 slaved and 5-15 for gst-launch-1.0 (bench/radio, clean start).
// But a stream in that mode never ends on the server's RTCP BYE, so a station that restarts
// its loop would go silent for good, and at 3% loss it gave 15 gaps a minute where slaving
// had none.
constexpr int kBufferMode = -1;

constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;
// rtspsrc may wait for ever on a session the server has dropped right after PLAY (it keeps
// the UDP ports open once any RTCP came in). Its own UDP timeout and TCP retry take well
// under this.
constexpr int kFirstDataTimeoutMs = 15000;
// rtspsrc can wait as long on a session that brought data and was then dropped: output that
// stops for this long, while buffering or playing, is a dropped station.
constexpr int kStallMs = 10000;
constexpr int kStallCheckMs = 1000;
// While a reconnect waits: how often the station's port or the output is looked at. A probe
// that has had no answer by the next one counts as nobody there.
constexpr int kWatchMs = 500;
constexpr int kDefaultRtspPort = 554;
// How long a player that goes waits for an output probe and a state change under way (a few
// milliseconds unless the sound server hangs).
constexpr std::chrono::seconds kExitWait { 2 };
constexpr double kMaxVolume = 10.0; // playbin's own limit

// Sources of live streams, whose end is a drop rather than the end of what was to be played.
bool isLiveAddress(const QString& url)
{
    const QString scheme = url.section(u':', 0, 0).toLower();
    return scheme.startsWith(QLatin1String("rtsp")) || scheme == QLatin1String("rtp") || scheme == QLatin1String("udp")
        || scheme == QLatin1String("srt");
}

// Data has come for the request under way: from now on it must keep coming.
bool isFlowing(Player::State state)
{
    return state == Player::State::Buffering || state == Player::State::Playing;
}

// For guarded(), which logs a handler's failure: the step that failed, as the player's trace
// names it. The player shows nothing for it; what the step was for is tried again or given up
// by its own timers.
auto failedStep(const char* what)
{
    return [what](const QString&) { qCWarning(lcPlayer) << "the failed step:" << what; };
}

} // namespace

// Carries a probe's answer back to the player while there is one: the player, going, clears
// `owner`, and a probe still under way then answers no one.
struct GstPlayer::ProbeRelay
{
    std::mutex mutex;
    std::condition_variable ended;
    GstPlayer* owner = nullptr;
    bool running = false; // a probe's thread is under way
};

GstPlayer::GstPlayer(QString audioSink, QObject* parent)
    : Player(parent)
    , m_audioSink(std::move(audioSink))
    , m_latencyMs(kStreamLatencyMs)
    , m_bufferMode(kBufferMode)
    , m_backoffMs(kFirstBackoffMs)
    , m_outputRelay(std::make_shared<ProbeRelay>())
{
    m_outputRelay->owner = this;
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        guarded(
            lcPlayer(), [this] { retryDue(); }, failedStep("reconnect"));
    });
    m_firstDataTimer.setSingleShot(true);
    m_firstDataTimer.setInterval(kFirstDataTimeoutMs);
    connect(&m_firstDataTimer, &QTimer::timeout, this, [this] {
        guarded(
            lcPlayer(),
            [this] {
                if (m_pipeline && m_state == State::Connecting)
                    streamEnded(QStringLiteral("No data came from the stream"));
            },
            failedStep("the data timeout"));
    });
    m_stallTimer.setInterval(kStallCheckMs);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        guarded(
            lcPlayer(),
            [this] {
                if (!m_pipeline || !isFlowing(m_state))
                    return;
                if (std::exchange(m_buffersSeen, m_pipeline->buffersOut()) != m_buffersSeen)
                    m_lastFlow.start();
                else if (m_lastFlow.hasExpired(kStallMs))
                    streamEnded(QStringLiteral("No data came from the stream"), isLiveAddress(m_url));
            },
            failedStep("the stall check"));
    });
    m_watchTimer.setInterval(kWatchMs);
    connect(&m_watchTimer, &QTimer::timeout, this, [this] {
        guarded(
            lcPlayer(), [this] { watch(); }, failedStep("a probe"));
    });
}

GstPlayer::~GstPlayer()
{
    // What is still in GStreamer when the program ends would have the libraries torn down
    // under it; what a hung sound server holds is not waited for, though. The pipeline shuts
    // down on its own thread meanwhile, and both share one wait.
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    if (m_pipeline)
        m_pipeline->close();
    {
        std::unique_lock lock(m_outputRelay->mutex);
        m_outputRelay->owner = nullptr;
        if (!m_outputRelay->ended.wait_until(lock, deadline, [this] { return !m_outputRelay->running; }))
            qCWarning(lcPlayer) << "an output probe is still waiting for the sound server";
    }
    m_pipeline.reset();
    // The probe's signals reach this object; none may arrive while it is half gone.
    if (m_probe)
        m_probe->disconnect(this);
}

bool GstPlayer::ensureSetUp()
{
    if (m_pipeline)
        return true;
    QString why;
    m_pipeline = StreamPipeline::create(m_audioSink, this, &why);
    if (!m_pipeline) {
        fail(why);
        return false;
    }
    m_setUpSink = m_audioSink;
    m_pipeline->setLatency(m_latencyMs);
    m_pipeline->setBufferMode(m_bufferMode);
    m_pipeline->setVolume(m_volume);
    return true;
}

bool GstPlayer::setSource(const QString& url)
{
    if (!ensureSetUp())
        return false;
    cancelReconnect();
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
    cancelReconnect();
    m_reachedPlaying = false;
    m_awaitingOutput = false;
    m_outputErrorShown = false;
    m_backoffMs = kFirstBackoffMs;
    m_firstDataTimer.stop();
    m_pipeline->stop();
    qCDebug(lcPlayer) << "stopped";
    setState(State::Stopped);
    return true;
}

void GstPlayer::setVolume(double volume)
{
    m_volume = std::clamp(volume, 0.0, kMaxVolume);
    if (m_pipeline)
        m_pipeline->setVolume(m_volume);
}

void GstPlayer::setStreamLatency(int milliseconds)
{
    m_latencyMs = std::max(0, milliseconds);
    if (m_pipeline)
        m_pipeline->setLatency(m_latencyMs);
}

void GstPlayer::setBufferMode(int mode)
{
    m_bufferMode = mode;
    if (m_pipeline)
        m_pipeline->setBufferMode(m_bufferMode);
}

bool GstPlayer::startStream()
{
    m_firstDataTimer.stop();
    m_pipeline->start(m_url);
    setState(State::Connecting, true);
    m_firstDataTimer.start();
    return true;
}

void GstPlayer::pipelineOutputFailed(const QString& why)
{
    m_firstDataTimer.stop();
    const QString text = why.isEmpty() ? QStringLiteral("无法打开音频输出“%1”").arg(m_setUpSink) : why;
    // An output that went away under a stream that played is waited for, as one that
    // autoaudiosink cannot find.
    if (m_reachedPlaying || m_awaitingOutput) {
        outputMissing(text);
        return;
    }
    qCWarning(lcPlayer) << "the output cannot be opened:" << text;
    setState(State::Stopped);
    fail(text);
}

// A stream that cannot even start (an address no source handles) is a stream problem, not a
// failed call: it ends like one that cannot be opened.
void GstPlayer::pipelineStartFailed(const QString& why)
{
    streamEnded(why.isEmpty() ? QStringLiteral("The stream cannot be started") : why);
}

void GstPlayer::pipelineOutputMissing()
{
    outputMissing(QStringLiteral("没有找到可用的音频输出设备，声音无法播放"));
}

// Nothing would be heard: a failure to play, said once until sound comes again, and tried
// again once an output is there.
void GstPlayer::outputMissing(const QString& description)
{
    m_firstDataTimer.stop();
    m_pipeline->stop();
    qCWarning(lcPlayer) << "no output:" << description;
    setState(State::Failed);
    if (!std::exchange(m_outputErrorShown, true))
        fail(description);
    m_awaitingOutput = true;
    scheduleReconnect(false);
}

void GstPlayer::setState(State newState, bool always)
{
    if (newState == m_state && !always)
        return;
    if (!isFlowing(newState)) {
        m_stallTimer.stop();
    } else if (!m_stallTimer.isActive() && m_pipeline) {
        m_buffersSeen = m_pipeline->buffersOut();
        m_lastFlow.start();
        m_stallTimer.start();
    }
    const State old = std::exchange(m_state, newState);
    emit stateChanged(old, newState);
}

void GstPlayer::fail(const QString& description)
{
    emit error(cleanDescription(description));
}

void GstPlayer::pipelineMessage(GstMessage* message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        ErrorPtr error(raw);
        streamEnded(cleanDescription(error && error->message ? QString::fromUtf8(error->message) : QString()));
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
        qCDebug(lcPlayer) << "warning:" << (warning && warning->message ? warning->message : "");
        break;
    }
    case GST_MESSAGE_BUFFERING:
        if (m_state == State::Connecting)
            setState(State::Buffering);
        break;
    default:
        break;
    }
}

void GstPlayer::pipelineDataArrived()
{
    if (m_state != State::Connecting)
        return;
    m_firstDataTimer.stop();
    qCDebug(lcPlayer) << "buffering";
    setState(State::Buffering);
}

void GstPlayer::pipelineRendered()
{
    m_firstDataTimer.stop();
    m_reachedPlaying = true;
    m_awaitingOutput = false;
    m_outputErrorShown = false;
    m_backoffMs = kFirstBackoffMs;
    qCDebug(lcPlayer) << "playing";
    setState(State::Playing);
}

// The stream is gone. One that played comes back by itself (none of the pause for the first
// try when `atOnce`); one that never did is given up until the next command.
void GstPlayer::streamEnded(const QString& why, bool atOnce)
{
    m_firstDataTimer.stop();
    m_pipeline->stop();
    qCInfo(lcPlayer) << "the stream ended:" << why;
    setState(State::Failed);
    if (m_reachedPlaying || m_awaitingOutput)
        scheduleReconnect(atOnce);
}

void GstPlayer::scheduleReconnect(bool atOnce)
{
    m_stationDown = false;
    if (atOnce && m_backoffMs == kFirstBackoffMs) {
        m_reconnectTimer.start(0);
    } else {
        m_reconnectTimer.start(m_backoffMs);
        m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
    }
    m_watchTimer.start();
    watch();
}

void GstPlayer::cancelReconnect()
{
    ++m_waitRound;
    m_retryAfterProbe = false;
    m_reconnectTimer.stop();
    m_watchTimer.stop();
    if (m_probe)
        m_probe->abort();
}

// A retry for an output goes only once a look at it has come back, whatever it found: a
// sound server that is there but does not answer would hold the retry for half a minute, and
// a command of the user's behind it on the pipeline's thread.
void GstPlayer::retryDue()
{
    if (!m_awaitingOutput) {
        reconnect();
        return;
    }
    m_retryAfterProbe = true;
    m_reconnectTimer.start(m_backoffMs); // keeps the watch going meanwhile
    probeOutput();
}

void GstPlayer::reconnect()
{
    cancelReconnect();
    if (m_pipeline && (m_reachedPlaying || m_awaitingOutput))
        startStream();
}

void GstPlayer::watch()
{
    if (!m_reconnectTimer.isActive()) {
        m_watchTimer.stop();
        return;
    }
    if (m_awaitingOutput)
        probeOutput();
    else
        probeStation();
}

void GstPlayer::probeOutput()
{
    if (m_outputProbeBusy)
        return;
    m_outputProbeBusy = true;
    {
        const std::lock_guard lock(m_outputRelay->mutex);
        m_outputRelay->running = true;
    }
    try {
        std::thread([relay = m_outputRelay, sink = m_setUpSink, round = m_waitRound] {
            bool available = false;
            const char* failure = nullptr; // logged by the owner: its category may be gone here at exit
            try {
                available = StreamPipeline::outputAvailable(sink);
            } catch (const std::bad_alloc&) {
                failure = "out of memory";
            } catch (...) {
                failure = "an exception";
            }
            const std::lock_guard lock(relay->mutex);
            relay->running = false;
            relay->ended.notify_all();
            if (GstPlayer* owner = relay->owner)
                QMetaObject::invokeMethod(
                    owner,
                    [owner, round, available, failure] {
                        if (failure)
                            qCWarning(lcPlayer) << "an output probe failed:" << failure;
                        guarded(
                            lcPlayer(), [&] { owner->outputProbed(round, available); }, failedStep("an output probe"));
                    },
                    Qt::QueuedConnection);
        }).detach();
    } catch (const std::system_error&) {
        m_outputProbeBusy = false;
        const std::lock_guard lock(m_outputRelay->mutex);
        m_outputRelay->running = false;
        throw;
    }
}

void GstPlayer::outputProbed(quint64 round, bool available)
{
    m_outputProbeBusy = false;
    if (round != m_waitRound || !m_awaitingOutput || !m_reconnectTimer.isActive())
        return;
    if (available)
        qCInfo(lcPlayer) << "an output is there again";
    else if (!m_retryAfterProbe)
        return;
    reconnect();
}

// A TCP connect to the station's RTSP port: a server that is down refuses it or does not
// answer, one that is back accepts it. No RTSP is spoken, so no session is opened.
void GstPlayer::probeStation()
{
    const QUrl url(m_url);
    if (!url.scheme().startsWith(QLatin1String("rtsp")) || url.host().isEmpty())
        return;
    if (!m_probe) {
        m_probe = std::make_unique<QTcpSocket>();
        connect(m_probe.get(), &QTcpSocket::connected, this, [this] {
            guarded(
                lcPlayer(), [this] { stationAnswered(); }, failedStep("a station probe"));
        });
        connect(m_probe.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            m_stationDown = true;
            m_probe->abort();
        });
    }
    if (m_probe->state() != QAbstractSocket::UnconnectedState) {
        m_stationDown = true; // no answer since the last probe
        m_probe->abort();
    }
    m_probe->connectToHost(url.host(), quint16(url.port(kDefaultRtspPort)));
}

void GstPlayer::stationAnswered()
{
    m_probe->abort();
    // A station that answered all along and still failed waits for its pause.
    if (!m_stationDown)
        return;
    qCInfo(lcPlayer) << "the station answers again";
    reconnect();
}

} // namespace radio
