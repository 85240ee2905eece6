/*
 * Chooses a sound server for the tests, waits for it to answer, and turns what its sink plays into
 * dated events. start() launches parec and a thread running readLoop(), which appends onsets,
 * gaps, jumps and block peaks to lists. The query methods scan those lists from the caller's
 * thread, and m_mutex guards both sides. Nothing empties the lists, not even a new start(), so
 * callers pick out their part by time.
 */
#include "SoundServer.h"

#include "PipeWireServer.h"
#include "PulseAudioServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int kRate = 48000;
constexpr int kLoud = 1000; // of 32767: the tones are far above, silence is 0
// A loud sample after a pause this long is an onset. A pause of 40 ms is noted as a gap only, one
// of 150 ms as both a gap and an onset.
constexpr auto kOnsetQuiet = std::chrono::milliseconds(100);
// A tone passes below kLoud at each zero crossing, so pauses shorter than this are not noted.
// gapsSince() cannot find them either, however small its minimum.
constexpr auto kShortestGap = std::chrono::milliseconds(15);
// Bounds each list in a long recording: once one is full, its later events are dropped while
// m_lastSound still moves on.
constexpr size_t kMaxEvents = 100000;
constexpr auto kSettle = std::chrono::milliseconds(2100);

} // namespace

std::unique_ptr<SoundServer> SoundServer::fromEnvironment()
{
    if (qEnvironmentVariable("TEST_SOUND_SERVER") == QLatin1String("pipewire"))
        return std::make_unique<PipeWireServer>();
    return std::make_unique<PulseAudioServer>();
}

void SoundServer::exportToEnvironment() const
{
    qputenv("PULSE_SERVER", address().toLocal8Bit());
    qputenv("PULSE_CLIENTCONFIG", clientConfigPath().toLocal8Bit());
}

QStringList SoundServer::clientEnvironment() const
{
    return { QStringLiteral("PULSE_SERVER=") + address(), QStringLiteral("PULSE_CLIENTCONFIG=") + clientConfigPath() };
}

// Asking alive() before each try ends the wait early when the server has died. The deadline is
// looked at only between tries, so a slow pactl can stretch the wait past timeoutMs.
bool SoundServer::awaitReady(const std::function<bool()>& alive, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && alive()) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), clientConfigPath());
        p.setProcessEnvironment(env);
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QStringLiteral("pactl"), { QStringLiteral("--server=") + address(), QStringLiteral("info") });
        // An answer alone is not enough, as the sink may not be the default yet. The newline makes
        // the whole name match: "out" does not pass for "output".
        if (p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
            && p.readAllStandardOutput().contains("Default Sink: " + sinkName().toUtf8() + "\n"))
            return true;
        QThread::msleep(20);
    }
    return false;
}

SoundRecorder::SoundRecorder(const SoundServer& server)
    : m_address(server.address())
    , m_device(server.sinkName() + QStringLiteral(".monitor"))
{
}

SoundRecorder::~SoundRecorder()
{
    stop();
}

// Blocks for about two seconds on success. It fails only when parec cannot be launched; a parec
// that ends later just ends the reader thread.
bool SoundRecorder::start()
{
    stop();
    try {
        m_recorder = std::make_unique<ChildProcess>(
            std::vector<std::string> { "parec", ("--server=" + m_address).toStdString(),
                ("--device=" + m_device).toStdString(), "--format=s16le", "--rate=" + std::to_string(kRate),
                "--channels=1", "--latency-msec=10", "--raw" },
            ChildProcess::ToPipe {});
    } catch (const std::exception& e) {
        m_error = QString::fromStdString(e.what());
        return false;
    }
    m_thread = std::thread([this, fd = m_recorder->output()] { readLoop(fd); });
    // The null sink renders ahead by the largest latency anyone asked for, up to 2 s, until
    // the recorder's request for a short one takes hold; sound dated before then is early.
    // The caller's event loop runs meanwhile: a player under test goes on with its work.
    const auto settled = Clock::now() + kSettle;
    while (Clock::now() < settled) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Can be called repeatedly, as start() and the destructor both do. The thread must be joined
// before it is assigned again or destroyed, since std::terminate would follow otherwise.
void SoundRecorder::stop()
{
    if (m_recorder)
        m_recorder->stop();
    // The writer is gone, so the reader sees the end of the pipe.
    if (m_thread.joinable())
        m_thread.join();
    // Released only after the join, because the reader works on the descriptor taken from it.
    m_recorder.reset();
}

void SoundRecorder::readLoop(int fd)
{
    // 480 samples, or 10 ms of sound, at most per read.
    std::int16_t block[kRate / 100];
    size_t carried = 0; // an odd byte left from the last read
    unsigned char* bytes = reinterpret_cast<unsigned char*>(block);
    while (true) {
        // Reading in behind a carried byte joins the two halves of a sample that was split between
        // reads.
        const ssize_t n = read(fd, bytes + carried, sizeof block - carried);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const auto now = Clock::now();
        const size_t total = carried + size_t(n);
        const size_t samples = total / 2;
        // Taken only after the blocking read, so queries never wait for sound to arrive.
        const std::lock_guard lock(m_mutex);
        int peak = 0;
        for (size_t k = 0; k < samples; ++k) {
            const int sample = block[k];
            // The last sample is dated now and earlier ones count back from it: in a full block
            // sample 0 lies 479/48000 s, nearly 10 ms, before the read returned.
            const auto dated = [&] {
                return now
                    - std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(samples - 1 - k) / kRate));
            };
            // m_previous outlives the block, so a step across two reads counts too. Going from
            // -5000 to 4000 is a step of 9000 and is noted; the very first sample has nothing to
            // compare with.
            if (m_previous && std::abs(sample - *m_previous) >= JumpStep && m_jumps.size() < kMaxEvents)
                m_jumps.push_back(dated());
            m_previous = sample;
            // Comes before the loudness test, so that quiet blocks get their true peak as well.
            peak = std::max(peak, std::abs(sample));
            if (std::abs(sample) < kLoud)
                continue;
            const auto at = dated();
            if (!m_lastSound || at - *m_lastSound >= kOnsetQuiet) {
                if (m_onsets.size() < kMaxEvents)
                    m_onsets.push_back(at);
            }
            if (m_lastSound && at - *m_lastSound >= kShortestGap && m_gaps.size() < kMaxEvents)
                m_gaps.push_back({ *m_lastSound, at });
            // Must follow both comparisons above, which need the time of the loud sample before
            // this one.
            m_lastSound = at;
        }
        if (samples > 0 && m_blocks.size() < kMaxEvents)
            m_blocks.push_back({ now, peak });
        // With 7 bytes, 3 samples are used and byte 6 moves to the front, where the next read
        // continues at byte 1.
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

std::optional<int> SoundRecorder::levelBetween(Clock::time_point from, Clock::time_point to) const
{
    const std::lock_guard lock(m_mutex);
    std::vector<int> peaks;
    for (const Block& b : m_blocks) {
        if (b.at >= from && b.at < to)
            peaks.push_back(b.peak);
    }
    if (peaks.empty())
        return std::nullopt;
    // Works on the copy, so m_blocks keeps its order. With an even count the upper middle value is
    // taken: 300, 400, 500 and 9000 give 500.
    std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
    return peaks[peaks.size() / 2];
}

int SoundRecorder::jumpsBetween(Clock::time_point from, Clock::time_point to) const
{
    const std::lock_guard lock(m_mutex);
    return int(std::count_if(m_jumps.begin(), m_jumps.end(), [&](Clock::time_point t) { return t >= from && t < to; }));
}
