#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

// What the test server reported about one client session.
struct RtspEvent
{
    QString kind; // "OPEN", "BYE" or "CLOSE"
    QString path; // "/encoder/cnr3"
    QString session;
};

struct RtspServerOptions
{
    QStringList failPaths; // answered with failStatus
    int failStatus = 0; // 0: the server's own choice (503)
    bool closeAtOnce = false;
    int byeAfterMs = 0; // the stream ends (RTCP BYE) this long after PLAY; 0: never
    bool noContentBase = false; // DESCRIBE is answered without a Content-Base header
};

// The rtsp-test-server program as a child process on 127.0.0.1. Its event lines are
// collected while the Qt event loop runs (see processEventsUntil).
class RtspServerProcess
{
public:
    explicit RtspServerProcess(RtspServerOptions options = {});
    ~RtspServerProcess();
    RtspServerProcess(const RtspServerProcess&) = delete;
    RtspServerProcess& operator=(const RtspServerProcess&) = delete;

    // Starts on `port` (0: a free one) and waits until it listens. False with
    // errorString() when it does not come up.
    bool start(quint16 port = 0);
    // Starts again on the port it had before.
    bool restart() { return start(m_port); }
    // SIGKILL, as a crash would; waits until it is gone.
    void kill();
    // SIGTERM, an orderly shut-down; waits until it is gone.
    void stop();
    // SIGSTOP and SIGCONT: a server that hangs with its sockets open, then goes on.
    void freeze();
    void thaw();
    bool running() const;

    quint16 port() const { return m_port; }
    QString url(const QString& path) const;
    QString stationUrl(int n) const { return url(QStringLiteral("/encoder/cnr%1").arg(n)); }
    QString codecUrl(const QString& codec) const { return url(QStringLiteral("/codec/") + codec); }
    QString errorString() const { return m_error; }

    const std::vector<RtspEvent>& events() const { return m_events; }
    void clearEvents()
    {
        m_events.clear();
        m_runStart = 0;
    }
    // Events of `kind` (and `path`, when given) seen so far.
    std::vector<RtspEvent> eventsOf(const QString& kind, const QString& path = {}) const;
    // Sessions the running server opened and has not closed; those of an earlier run went
    // with it.
    std::vector<RtspEvent> openSessions() const;

    static QString program();
    // The codec mounts (/codec/NAME) the server offers here, by what is installed.
    static QStringList codecs();

private:
    void readLines();

    RtspServerOptions m_options;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QByteArray m_pending;
    std::vector<RtspEvent> m_events;
    size_t m_runStart = 0; // the first event of the current run
    QString m_error;
};

// Runs the Qt event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool processEventsUntil(const std::function<bool()>& done, int timeoutMs);
