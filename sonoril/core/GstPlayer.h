#pragma once

#include "Player.h"

#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GstPad GstPad;

namespace radio {

// Whether streams can be played at all: GStreamer starts and has playbin and rtspsrc.
// When not, `why` says what is missing.
bool playerAvailable(QString* why = nullptr);

// The stream player on GStreamer's playbin. Lives on the thread that created it (which
// needs a Qt event loop); everything GStreamer reports from its own threads is handed over
// to that thread and dropped there when it belongs to an earlier request.
class GstPlayer : public Player
{
    Q_OBJECT
public:
    // `audioSink` is a sink description as gst-launch takes it ("autoaudiosink",
    // "fakesink sync=true", "pulsesink device=...").
    explicit GstPlayer(QString audioSink, QObject* parent = nullptr);
    ~GstPlayer() override;

    bool setSource(const QString& url) override;
    bool stop() override;

    // The output for the next set-up; one that is set up already keeps its own. Lets a
    // command after a failed set-up try another output.
    void setAudioSink(const QString& description) { m_audioSink = description; }

    // How long rtspsrc's jitter buffer holds packets back, for the next connect.
    void setStreamLatency(int milliseconds);
    int streamLatency() const { return m_latencyMs; }

    int state() const { return m_state; }
    // The pause before the pending reconnect attempt (1 s, doubling up to 30 s); 0 when
    // none is pending.
    int reconnectDelayMs() const { return m_reconnectTimer.isActive() ? m_reconnectTimer.interval() : 0; }

    struct Pipeline; // the GStreamer side; public only for the C callbacks

private:
    bool ensureSetUp();
    bool startStream();
    void endRequest();
    void setState(int newState, bool always = false);
    void fail(const QString& description);
    void onBusMessage(quint64 generation, GstMessage* message);
    void onFirstData(quint64 generation);
    void onFirstAudio(quint64 generation, quint64 runningTime);
    void onFirstSample(quint64 generation, quint64 due);
    void pollDevice();
    void awaitRendering();
    void onRendered(quint64 generation);
    void streamEnded(const QString& why, bool atOnce = false);
    void onOutputMissing(quint64 generation);
    void outputMissing(const QString& description);
    void reconnect();

    QString m_audioSink;
    QString m_url;
    std::unique_ptr<Pipeline> m_pipeline;
    int m_state = Stopped;
    bool m_reachedPlaying = false; // the current source has played, so a drop reconnects
    bool m_awaitingOutput = false; // no audio output was found; tried again until there is one
    bool m_outputErrorShown = false; // the missing output was reported since sound last came
    int m_latencyMs = 0; // set in the constructor
    int m_backoffMs = 1000; // for the next reconnect attempt
    QTimer m_reconnectTimer;
    QTimer m_firstDataTimer; // a request that brings no data is given up
    QTimer m_renderPoll; // reads the device's position until the first sound is out
};

} // namespace radio
