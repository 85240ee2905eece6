#include "PulseAudioServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kRate = 48000;
constexpr int kLoud = 1000; // of 32767: the tones are far above, silence is 0
constexpr auto kOnsetQuiet = std::chrono::milliseconds(100);
constexpr auto kShortestGap = std::chrono::milliseconds(15);
constexpr size_t kMaxEvents = 100000;
constexpr auto kSettle = std::chrono::milliseconds(2100);

QString clientConfig(const std::filesystem::path& dir)
{
    return QString::fromStdString((dir / "client.conf").string());
}

bool answers(const QString& address, const QString& config)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), config);
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QStringLiteral("pactl"), { QStringLiteral("--server=") + address, QStringLiteral("info") });
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

PulseAudioServer::PulseAudioServer()
{
    std::filesystem::create_directories(m_dir.path() / "run");
    std::filesystem::permissions(m_dir.path() / "run", std::filesystem::perms::owner_all);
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
    return QStringLiteral("unix:") + QString::fromStdString((m_dir.path() / "native").string());
}

void PulseAudioServer::exportToEnvironment() const
{
    qputenv("PULSE_SERVER", address().toLocal8Bit());
    qputenv("PULSE_CLIENTCONFIG", clientConfig(m_dir.path()).toLocal8Bit());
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
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("PULSE_SERVER"));

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setStandardOutputFile(QProcess::nullDevice());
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
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        if (answers(address(), clientConfig(dir)))
            return true;
        QThread::msleep(20);
    }
    QFile log(d + QStringLiteral("/server.log"));
    log.open(QIODevice::ReadOnly);
    m_error = QStringLiteral("pulseaudio did not come up: ") + QString::fromLocal8Bit(log.readAll().right(2000));
    kill();
    return false;
}

void PulseAudioServer::kill()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

void PulseAudioServer::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            kill();
    }
}

bool PulseAudioServer::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

SoundRecorder::SoundRecorder(const PulseAudioServer& server)
    : m_address(server.address())
    , m_device(server.sinkName() + QStringLiteral(".monitor"))
{
}

SoundRecorder::~SoundRecorder()
{
    stop();
}

bool SoundRecorder::start()
{
    stop();
    int fds[2];
    if (pipe(fds) != 0) {
        m_error = QStringLiteral("pipe failed");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const QByteArray server = ("--server=" + m_address).toLocal8Bit();
    const QByteArray device = ("--device=" + m_device).toLocal8Bit();
    const QByteArray rate = QByteArray("--rate=") + QByteArray::number(kRate);
    const char* argv[] = { "parec", server.constData(), device.constData(), "--format=s16le", rate.constData(),
        "--channels=1", "--latency-msec=10", "--raw", nullptr };
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        m_error = QStringLiteral("cannot start parec");
        return false;
    }
    m_pid = pid;
    m_fd = fds[0];
    m_thread = std::thread([this] { readLoop(); });
    // The null sink renders ahead by the largest latency anyone asked for, up to 2 s, until
    // the recorder's request for a short one takes hold; sound dated before then is early.
    std::this_thread::sleep_for(kSettle);
    return true;
}

void SoundRecorder::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
    }
    // The writer is gone, so the reader sees the end of the pipe.
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void SoundRecorder::readLoop()
{
    std::int16_t block[kRate / 100];
    size_t carried = 0; // an odd byte left from the last read
    unsigned char* bytes = reinterpret_cast<unsigned char*>(block);
    while (true) {
        const ssize_t n = read(m_fd, bytes + carried, sizeof block - carried);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const auto now = Clock::now();
        const size_t total = carried + size_t(n);
        const size_t samples = total / 2;
        const std::lock_guard lock(m_mutex);
        for (size_t k = 0; k < samples; ++k) {
            if (std::abs(int(block[k])) < kLoud)
                continue;
            const auto at = now
                - std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(double(samples - 1 - k) / kRate));
            if (!m_lastSound || at - *m_lastSound >= kOnsetQuiet) {
                if (m_onsets.size() < kMaxEvents)
                    m_onsets.push_back(at);
            }
            if (m_lastSound && at - *m_lastSound >= kShortestGap && m_gaps.size() < kMaxEvents)
                m_gaps.push_back({ *m_lastSound, at });
            m_lastSound = at;
        }
        carried = total % 2;
        if (carried)
            bytes[0] = bytes[total - 1];
    }
}

std::vector<SoundRecorder::Clock::time_point> SoundRecorder::onsetsSince(Clock::time_point since) const
{
    const std::lock_guard lock(m_mutex);
    std::vector<Clock::time_point> out;
    for (const auto& t : m_onsets) {
        if (t >= since)
            out.push_back(t);
    }
    return out;
}

std::optional<SoundRecorder::Clock::time_point> SoundRecorder::firstOnsetSince(Clock::time_point since) const
{
    const auto all = onsetsSince(since);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::optional<SoundRecorder::Clock::time_point> SoundRecorder::lastSound() const
{
    const std::lock_guard lock(m_mutex);
    return m_lastSound;
}

bool SoundRecorder::soundingNow(std::chrono::milliseconds window) const
{
    const auto last = lastSound();
    return last && Clock::now() - *last <= window;
}

int SoundRecorder::gapsSince(Clock::time_point since, std::chrono::milliseconds minimum) const
{
    const std::lock_guard lock(m_mutex);
    int count = 0;
    for (const Gap& g : m_gaps) {
        if (g.begin >= since && g.end - g.begin >= minimum)
            ++count;
    }
    return count;
}
