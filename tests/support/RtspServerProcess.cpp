/*
 * Controls the test RTSP server as a child process and turns the lines it prints into a port
 * number and a list of session events. start() builds the arguments, launches the program and runs
 * the event loop until readLines() has seen a PORT line. Later output reaches readLines() through
 * the readyRead signal while the event loop runs, or directly from kill() and stop(). Events pile
 * up over restarts, and m_runStart marks where the current run begins.
 */
#include "RtspServerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <sys/types.h>

namespace {
constexpr int kStartTimeoutMs = 15000;
}

bool processEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // One last look, since the condition may have come true during the final sleep.
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

RtspServerProcess::RtspServerProcess(RtspServerOptions options)
    : m_options(std::move(options))
{
}

RtspServerProcess::~RtspServerProcess()
{
    if (running()) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            kill();
    }
}

QString RtspServerProcess::program()
{
    // The environment variable wins, then a program next to the test binary, then the build
    // folder's; that last path is returned without a check that it exists.
    if (const QString env = qEnvironmentVariable("RTSP_TEST_SERVER"); !env.isEmpty())
        return env;
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/rtsp-test-server");
    if (QFileInfo::exists(beside))
        return beside;
    return qEnvironmentVariable("TEST_BINARY_DIR") + QStringLiteral("/bin/rtsp-test-server");
}

QStringList RtspServerProcess::codecs()
{
    QProcess p;
    p.start(program(), { QStringLiteral("--list-codecs") });
    p.waitForFinished(15000);
    QStringList out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        // "CODEC opus" gives "opus": the prefix with its space is 6 characters long. A program
        // that cannot be started leaves the list empty.
        if (line.startsWith("CODEC "))
            out << QString::fromUtf8(line.mid(6)).trimmed();
    }
    return out;
}

bool RtspServerProcess::start(quint16 port)
{
    if (running())
        kill();
    m_error.clear();
    m_pending.clear();
    // Taken after the kill() above, which may still add events of the old run; those must stay
    // below the mark.
    m_runStart = m_events.size();

    QStringList args { QStringLiteral("--port"), QString::number(port) };
    for (const QString& path : m_options.failPaths)
        args << QStringLiteral("--fail-path") << path;
    if (m_options.failStatus)
        args << QStringLiteral("--fail-status") << QString::number(m_options.failStatus);
    if (m_options.closeAtOnce)
        args << QStringLiteral("--close-at-once");
    if (m_options.byeAfterMs > 0)
        args << QStringLiteral("--bye-after") << QString::number(m_options.byeAfterMs);
    if (m_options.noContentBase)
        args << QStringLiteral("--no-content-base");

    // A restart right after a kill may find the port still held for a moment.
    QDeadlineTimer deadline(kStartTimeoutMs);
    // Each round uses a fresh QProcess, and all rounds share the one 15-second deadline. Only a
    // fixed port is tried again: with port 0 the system picks a free one, so waiting for a port to
    // be given up would not help.
    while (true) {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        m_process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        m_process->setReadChannel(QProcess::StandardOutput);
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] { readLines(); });
        m_process->start(program(), args);
        if (!m_process->waitForStarted(kStartTimeoutMs)) {
            m_error = QStringLiteral("cannot start %1: %2").arg(program(), m_process->errorString());
            return false;
        }
        // Zero means that no PORT line has been read yet; readLines() sets the real number and so
        // ends the wait.
        m_port = 0;
        const quint16 wanted = port;
        processEventsUntil([&] { return m_port != 0 || m_process->state() == QProcess::NotRunning; },
            int(std::max<qint64>(deadline.remainingTime(), 1)));
        if (m_port != 0)
            return true;
        // Puts back the requested port, so that restart() and url() still use it after a failed
        // try.
        m_port = wanted;
        const QString stderrText = QString::fromLocal8Bit(m_process->readAllStandardError()).trimmed();
        m_process->kill();
        m_process->waitForFinished(5000);
        if (wanted == 0 || deadline.hasExpired()) {
            m_error = QStringLiteral("the server did not come up: %1").arg(stderrText);
            return false;
        }
        QThread::msleep(100);
    }
}

void RtspServerProcess::kill()
{
    if (!m_process)
        return;
    // Event lines are otherwise read only as signals arrive. Reading before and after the end
    // picks up what the server wrote last, without a turn of the event loop.
    readLines();
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    readLines();
}

void RtspServerProcess::freeze()
{
    // The :: is needed, because the member kill() hides the system call. A frozen server still
    // counts as running(), and it does not act on SIGTERM until thaw(), so stop() would wait 5
    // seconds and then use SIGKILL.
    if (m_process && m_process->state() == QProcess::Running)
        ::kill(pid_t(m_process->processId()), SIGSTOP);
}

void RtspServerProcess::thaw()
{
    if (m_process && m_process->state() == QProcess::Running)
        ::kill(pid_t(m_process->processId()), SIGCONT);
}

void RtspServerProcess::stop()
{
    if (!m_process)
        return;
    readLines();
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            m_process->kill();
        m_process->waitForFinished(5000);
    }
    readLines();
}

bool RtspServerProcess::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

QString RtspServerProcess::url(const QString& path) const
{
    return QStringLiteral("rtsp://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void RtspServerProcess::readLines()
{
    if (!m_process)
        return;
    m_pending += m_process->readAllStandardOutput();
    qsizetype end;
    // Only whole lines are handled; a partial one stays in m_pending for the next call. "PORT
    // 8554" sets the port, "OPEN /encoder/cnr3 s1" becomes an event, and other lines are dropped.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
        m_pending.remove(0, end + 1);
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        if (words.size() == 2 && words[0] == u"PORT")
            m_port = quint16(words[1].toUInt());
        else if (words.size() == 3 && (words[0] == u"OPEN" || words[0] == u"BYE" || words[0] == u"CLOSE"))
            m_events.push_back({ words[0], words[1], words[2] });
    }
}

std::vector<RtspEvent> RtspServerProcess::eventsOf(const QString& kind, const QString& path) const
{
    std::vector<RtspEvent> out;
    for (const RtspEvent& e : m_events) {
        if (e.kind == kind && (path.isEmpty() || e.path == path))
            out.push_back(e);
    }
    return out;
}

std::vector<RtspEvent> RtspServerProcess::openSessions() const
{
    std::vector<RtspEvent> open;
    if (!running())
        return open;
    // Replays the current run: OPEN a, OPEN b, BYE a, CLOSE a leaves b. A BYE alone does not end a
    // session here.
    for (size_t i = std::min(m_runStart, m_events.size()); i < m_events.size(); ++i) {
        const RtspEvent& e = m_events[i];
        if (e.kind == u"OPEN")
            open.push_back(e);
        else if (e.kind == u"CLOSE")
            std::erase_if(open, [&](const RtspEvent& o) { return o.session == e.session; });
    }
    return open;
}
