#pragma once

#include "Player.h"
#include "StreamPipeline.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <memory>

class QTcpSocket;

namespace radio {

// The stream player on GStreamer's playbin: what each report of the pipeline means for the
// user, and how a lost stream comes back. Lives on the thread that created it, which needs a
// Qt event loop.
//
// A stream that played and was lost is tried again after a pause that doubles each time
// (1 s up to 30 s). Meanwhile the player watches for what was missing to return: the station
// (a plain TCP connect to its RTSP port, no session) or an audio output, and tries at once
// when it does. So the pauses hold back only a station that answers and still fails.
class GstPlayer : public Player, private StreamPipeline::Listener
{
    Q_OBJECT
public:
    // `audioSink` is a sink description as gst-launch takes it ("autoaudiosink",
    // "fakesink sync=true", "pulsesink device=...").
    explicit GstPlayer(QString audioSink, QObject* parent = nullptr);
    ~GstPlayer() override;

    bool setSource(const QString& url) override;
    bool stop() override;
    void setVolume(double volume) override;
    double volume() const override { return m_volume; }

    // The output for the next set-up; one that is set up already keeps its own. Lets a
    // command after a failed set-up try another output.
    void setAudioSink(const QString& description) { m_audioSink = description; }

    // How long rtspsrc's jitter buffer holds packets back, for the next connect.
    void setStreamLatency(int milliseconds);
    int streamLatency() const { return m_latencyMs; }
    // The jitter buffer's timing mode for the next connect (see StreamPipeline).
    void setBufferMode(int mode);

    State state() const { return m_state; }
    // The pause before the pending reconnect attempt; 0 when none is pending.
    int reconnectDelayMs() const { return m_reconnectTimer.isActive() ? m_reconnectTimer.interval() : 0; }

private:
    void pipelineMessage(GstMessage* message) override;
    void pipelineDataArrived() override;
    void pipelineRendered() override;
    void pipelineOutputMissing() override;
    void pipelineOutputFailed(const QString& why) override;
    void pipelineStartFailed(const QString& why) override;

    bool ensureSetUp();
    bool startStream();
    void setState(State newState, bool always = false);
    void fail(const QString& description);
    void streamEnded(const QString& why, bool atOnce = false);
    void outputMissing(const QString& description);
    void scheduleReconnect(bool atOnce);
    void cancelReconnect();
    void reconnect();
    void watch();
    void probeStation();
    void stationAnswered();
    void probeOutput();
    void outputProbed(quint64 round, bool available);
    void retryDue();

    QString m_audioSink;
    QString m_setUpSink; // the output the pipeline was made with
    QString m_url;
    std::unique_ptr<StreamPipeline> m_pipeline;
    State m_state = State::Stopped;
    bool m_reachedPlaying = false; // the current source has played, so a drop reconnects
    bool m_awaitingOutput = false; // no audio output was found; tried again until there is one
    bool m_outputErrorShown = false; // the missing output was reported since sound last came
    bool m_stationDown = false; // a probe since the last failure found nothing listening
    int m_latencyMs;
    int m_bufferMode;
    double m_volume = 1.0;
    int m_backoffMs; // for the next reconnect attempt
    QTimer m_reconnectTimer;
    QTimer m_firstDataTimer; // a request that brings no data is given up
    QTimer m_watchTimer; // probes for what a pending reconnect waits for
    QTimer m_stallTimer; // a station that played and went silent is got back
    quint64 m_buffersSeen = 0;
    QElapsedTimer m_lastFlow;
    std::unique_ptr<QTcpSocket> m_probe;
    // The output is looked at on a thread of its own: a sound server that is there but does
    // not answer holds a connect for half a minute. At most one such look is under way.
    struct ProbeRelay;
    std::shared_ptr<ProbeRelay> m_outputRelay;
    bool m_outputProbeBusy = false;
    bool m_retryAfterProbe = false; // the pause is over: the next answer retries, whatever it is
    quint64 m_waitRound = 0; // which wait for a reconnect an answer belongs to
};

} // namespace radio
