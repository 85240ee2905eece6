/*
 * Runs a private PipeWire sound stack as child processes, with its sockets, settings and log in
 * one temporary folder. start() brings up the session bus and the daemon, waits for the daemon's
 * socket, launches the other two servers, then repeats a pactl call until the null sink is loaded.
 * The servers stay in m_processes in start order, and kill() and stop() walk it backwards. The bus
 * outlives both, serves the next start() and ends with the object.
 */
#include "PipeWireServer.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <filesystem>

namespace {
constexpr int kStartTimeoutMs = 20000;
} // namespace

PipeWireServer::PipeWireServer()
{
    // launch() hands these out as XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME. Mode 0700
    // is what the XDG rules ask of a runtime folder.
    for (const char* sub : { "run", "config", "state" }) {
        std::filesystem::create_directories(m_dir.path() / sub);
        std::filesystem::permissions(m_dir.path() / sub, std::filesystem::perms::owner_all);
    }
    // With autospawn on, a PulseAudio client that finds no server may start one of its own, which
    // would hide that this one is down.
    m_dir.write("client.conf", "autospawn = no\n");
    // Folding the stereo sink to the recorder's one channel keeps the level, as PulseAudio's
    // does, rather than adding 3 dB that a loud station would clip at.
    m_dir.write(
        "config/pipewire/pipewire-pulse.conf.d/recorder.conf", "stream.properties = { channelmix.normalize = true }\n");
}

PipeWireServer::~PipeWireServer()
{
    stop();
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }
}

bool PipeWireServer::available()
{
    for (const char* tool : { "pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "parec", "pactl" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    }
    return true;
}

QString PipeWireServer::address() const
{
    return QStringLiteral("unix:") + QString::fromStdString((m_dir.path() / "run" / "pulse" / "native").string());
}

QString PipeWireServer::clientConfigPath() const
{
    return QString::fromStdString((m_dir.path() / "client.conf").string());
}

QString PipeWireServer::log() const
{
    QFile f(QString::fromStdString((m_dir.path() / "server.log").string()));
    f.open(QIODevice::ReadOnly);
    // The last 2000 bytes only: of a 5000-byte log, those from offset 3000. The servers append to
    // one file over all runs, so the tail can mix their lines.
    return QString::fromLocal8Bit(f.readAll().right(2000));
}

bool PipeWireServer::startBus()
{
    if (m_bus.state() == QProcess::Running)
        return true;
    m_bus.setStandardErrorFile(QProcess::nullDevice());
    // --nofork keeps the bus a direct child that m_bus can watch and kill; --print-address=1 sends
    // its address to standard output, which is read below.
    m_bus.start(QStringLiteral("dbus-daemon"), { "--session", "--nofork", "--print-address=1" });
    if (!m_bus.waitForStarted(5000))
        return false;
    // One read may bring part of the line, so wait for its newline; a bus that ends or stays
    // silent for 5 seconds gives false.
    while (!m_bus.canReadLine()) {
        if (!m_bus.waitForReadyRead(5000))
            return false;
    }
    m_busAddress = QString::fromUtf8(m_bus.readLine()).trimmed();
    return !m_busAddress.isEmpty();
}

bool PipeWireServer::launch(const QString& program)
{
    const QString d = QString::fromStdString(m_dir.path().string());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), d);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), d + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), d + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), d + QStringLiteral("/state"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    // Inherited values of these could lead the servers to the desktop's own session instead of the
    // folder set above.
    for (const char* name : { "PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY" })
        env.remove(QString::fromLatin1(name));
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(d + QStringLiteral("/server.log"), QIODevice::Append);
    p->start(program, {});
    // A process that fails here is destroyed with p, so m_processes holds only those that started.
    if (!p->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(program, p->errorString());
        return false;
    }
    m_processes.push_back(std::move(p));
    return true;
}

bool PipeWireServer::start()
{
    if (running())
        kill();
    m_error.clear();
    if (!startBus()) {
        m_error = QStringLiteral("no session bus for WirePlumber");
        return false;
    }
    // The daemon first: the other two connect to its socket as they start.
    if (!launch(QStringLiteral("pipewire")))
        return false;
    const auto socket = m_dir.path() / "run" / "pipewire-0";
    // At most 500 waits of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket) && running(); ++i)
        QThread::msleep(10);
    if (!launch(QStringLiteral("wireplumber")) || !launch(QStringLiteral("pipewire-pulse")))
        return false;

    // Loading the sink doubles as the probe: pactl exits with 0 only once pipewire-pulse has
    // answered and taken the module. The loop below stops at the first success, as a further call
    // would load another sink.
    const auto pulseUp = [this] {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QStringLiteral("pactl"),
            { QStringLiteral("--server=") + address(), QStringLiteral("load-module"),
                QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sinkName(),
                QStringLiteral("rate=48000") });
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    bool loaded = false;
    for (int i = 0; i < 500 && !loaded && running(); ++i) {
        loaded = pulseUp();
        if (!loaded)
            QThread::msleep(20);
    }
    if (loaded && awaitReady([this] { return running(); }, kStartTimeoutMs))
        return true;
    m_error = QStringLiteral("PipeWire did not come up: ") + log();
    kill();
    return false;
}

void PipeWireServer::kill()
{
    // The clients of the daemon first, so none reports its loss on the way.
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        if ((*it)->state() != QProcess::NotRunning) {
            (*it)->kill();
            (*it)->waitForFinished(5000);
        }
    }
    m_processes.clear();
}

void PipeWireServer::stop()
{
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        if ((*it)->state() != QProcess::NotRunning) {
            (*it)->terminate();
            // Each server has its own 5 seconds to act on SIGTERM before SIGKILL, so three that
            // ignore it cost 15 seconds.
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished(5000);
            }
        }
    }
    m_processes.clear();
}

bool PipeWireServer::running() const
{
    if (m_processes.empty())
        return false;
    for (const auto& p : m_processes) {
        if (p->state() == QProcess::NotRunning)
            return false;
    }
    return true;
}
