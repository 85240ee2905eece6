/*
 * Runs one pulseaudio daemon as a child process whose socket, home and log lie in a temporary
 * folder. start() builds an environment that points into that folder, launches the daemon with its
 * modules on the command line, and waits in awaitReady() until it can be used. On failure it puts
 * the end of the log into m_error and kills the daemon. m_process is null until the first start().
 */
#include "PulseAudioServer.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <filesystem>

namespace {
constexpr int kStartTimeoutMs = 15000;
} // namespace

PulseAudioServer::PulseAudioServer()
{
    std::filesystem::create_directories(m_dir.path() / "run");
    std::filesystem::permissions(m_dir.path() / "run", std::filesystem::perms::owner_all);
    // Keeps clients from starting a daemon of their own while this one is down.
    m_dir.write("client.conf", "autospawn = no\n");
}

PulseAudioServer::~PulseAudioServer()
{
    stop();
}

bool PulseAudioServer::available()
{
    for (const char* tool : { "pulseaudio", "parec", "pactl" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    }
    return true;
}

QString PulseAudioServer::address() const
{
    // The same path goes to module-native-protocol-unix in start(); the two must change together.
    return QStringLiteral("unix:") + QString::fromStdString((m_dir.path() / "native").string());
}

QString PulseAudioServer::clientConfigPath() const
{
    return QString::fromStdString((m_dir.path() / "client.conf").string());
}

bool PulseAudioServer::start()
{
    if (running())
        kill();
    m_error.clear();
    const auto& dir = m_dir.path();
    const QString d = QString::fromStdString(dir.string());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), d);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), d + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), d + QStringLiteral("/config"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), d + QStringLiteral("/run"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), d + QStringLiteral("/state"));
    // An inherited bus or server address would tie the daemon to the user's session.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("PULSE_SERVER"));

    // The options below keep the daemon in the foreground, so that this QProcess is the daemon
    // itself and can signal it, and keep it from exiting when no client is connected.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // Appending keeps the output of earlier runs, so the tail quoted in m_error can begin with
    // their lines.
    m_process->setStandardErrorFile(d + QStringLiteral("/server.log"), QIODevice::Append);
    // -n: none of the system's default modules (no hardware, no session bus); a socket that
    // any client may use.
    m_process->start(QStringLiteral("pulseaudio"),
        { QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
            QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"), QStringLiteral("--high-priority=no"),
            QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
            QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + d + QStringLiteral("/native"),
            QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=out rate=48000") });
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start pulseaudio: ") + m_process->errorString();
        return false;
    }
    if (awaitReady([this] { return running(); }, kStartTimeoutMs))
        return true;
    QFile log(d + QStringLiteral("/server.log"));
    log.open(QIODevice::ReadOnly);
    m_error = QStringLiteral("pulseaudio did not come up: ") + QString::fromLocal8Bit(log.readAll().right(2000));
    kill();
    return false;
}

void PulseAudioServer::kill()
{
    // The ended QProcess is kept, not reset, so a second call finds NotRunning and does nothing.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

void PulseAudioServer::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // SIGKILL follows only when SIGTERM has had no effect for 5 seconds.
        if (!m_process->waitForFinished(5000))
            kill();
    }
}

bool PulseAudioServer::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}
