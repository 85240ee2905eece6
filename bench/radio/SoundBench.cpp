// The radio through a real sound server (a PulseAudio of its own with a null sink, whose
// monitor is recorded): time from the click to the first audible sample, ours beside
// gst-launch-1.0 playbin; how far "playing" is from that sample; and how a stream holds up
// over a lossy, jittery link at a few jitter-buffer latencies.
#include "SoundBench.h"

#include "GstPlayer.h"
#include "LossyRelay.h"
#include "support/PulseAudioServer.h"
#include "support/RtspServerProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 4, 1, 3, 2
// gives 2.5; an empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Rounded to whole numbers, for the lists of single runs in the printed results.
QString list(const std::vector<double>& v)
{
    QStringList out;
    for (double x : v)
        out << QString::number(x, 'f', 0);
    return out.join(' ');
}

// Times of one run in milliseconds. The two optional ones stay empty for the peer, which prints no
// line that dates its click.
struct Heard
{
    double startToSound = 0; // process start to the first audible sample
    std::optional<double> clickToSound; // ours: setSource() to it
    std::optional<double> soundAfterPlaying; // ours: the sample less the "playing" report
};

// Starts `program`, waits for the first sound on the recorder, ends the program and waits for
// silence again. For our player, its "PLAYING <ms since setSource>" line dates the click and
// the report.
std::optional<Heard> playOnce(SoundRecorder& recorder, const QString& program, const QStringList& args, bool ours)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    // Taken before the launch, so the process's own start-up is part of startToSound on both
    // sides.
    const auto start = Clock::now();
    p.start(program, args);
    std::optional<Clock::time_point> playingSeen;
    double sinceClick = 0;
    QByteArray out;
    std::optional<Clock::time_point> sound;
    while (Clock::now() - start < 20s && p.state() != QProcess::NotRunning) {
        // The short wait limits how late the PLAYING line is noticed, as its arrival here is what
        // dates the report.
        p.waitForReadyRead(5);
        out += p.readAllStandardOutput();
        if (!playingSeen) {
            // The line counts only once its newline has come; otherwise a read that stops at
            // "PLAYING 31" would pass for the whole of "PLAYING 312".
            if (const qsizetype at = out.indexOf("PLAYING "); at >= 0 && out.indexOf('\n', at) > at) {
                playingSeen = Clock::now();
                sinceClick = out.mid(at + 8, out.indexOf('\n', at) - at - 8).trimmed().toDouble();
            }
        }
        sound = recorder.firstOnsetSince(start);
        // For our player a sound alone does not end the loop: the report may come after it, and
        // both are needed for the differences below.
        if (sound && (!ours || playingSeen))
            break;
    }
    p.kill();
    p.waitForFinished(5000);
    if (!sound)
        return std::nullopt;
    Heard h;
    h.startToSound = ms(*sound - start);
    if (ours && playingSeen) {
        // Counts back from the report to the click. If the line is seen 900 ms after the start and
        // says 300, the click was at 600; a sound at 950 then gives 350 ms from the click and +50
        // ms after the report. A sound ahead of the report gives a negative value.
        const auto click = *playingSeen
            - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(sinceClick));
        h.clickToSound = ms(*sound - click);
        h.soundAfterPlaying = ms(*sound - *playingSeen);
    }
    // What is left in the sound server could pass for the onset of the next run. The wait is
    // bounded, so a sound that does not end cannot hang the benchmark.
    const auto quietBy = Clock::now() + 10s;
    while (recorder.soundingNow(300ms) && Clock::now() < quietBy)
        std::this_thread::sleep_for(20ms);
    return h;
}

// Brings up the server, then the recorder that depends on it, and prints the reason on failure.
// The caller owns both objects and has to keep them for as long as it plays.
bool startSound(PulseAudioServer& pulse, SoundRecorder& recorder)
{
    if (!PulseAudioServer::available()) {
        std::fprintf(stderr, "radio-bench: pulseaudio, parec and pactl are needed\n");
        return false;
    }
    if (!pulse.start()) {
        std::fprintf(stderr, "radio-bench: %s\n", qPrintable(pulse.errorString()));
        return false;
    }
    // Must come before any player is launched, as a child process gets the environment as it
    // stands at its start.
    pulse.exportToEnvironment();
    if (!recorder.start()) {
        std::fprintf(stderr, "radio-bench: %s\n", qPrintable(recorder.errorString()));
        return false;
    }
    return true;
}

// Plays `args` of `program` until its first sound and `window` beyond; the jumps within that
// window and the time from process start to the sound.
struct CleanRun
{
    // Milliseconds from the launch of the process to the first onset.
    double startToSound = 0;
    // Steps of at least SoundRecorder::JumpStep, counted from the first onset to the end of the
    // window.
    int jumps = 0;
};
std::optional<CleanRun> playWindow(
    SoundRecorder& recorder, const QString& program, const QStringList& args, Clock::duration window)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const auto start = Clock::now();
    p.start(program, args);
    std::optional<Clock::time_point> sound;
    while (Clock::now() - start < 20s && p.state() != QProcess::NotRunning && !sound) {
        // Serves as a 5 ms pause that also notices when the player ends.
        p.waitForFinished(5);
        sound = recorder.firstOnsetSince(start);
    }
    if (sound) {
        // Plays a little past the window, so that the kill and the cut it makes in the sound fall
        // outside the part that is counted.
        while (Clock::now() < *sound + window + 100ms && p.state() != QProcess::NotRunning)
            p.waitForFinished(20);
    }
    p.kill();
    p.waitForFinished(5000);
    // Done before the return for an unheard run as well, so that a late sound does not reach the
    // next run.
    const auto quietBy = Clock::now() + 10s;
    while (recorder.soundingNow(300ms) && Clock::now() < quietBy)
        std::this_thread::sleep_for(20ms);
    if (!sound)
        return std::nullopt;
    return CleanRun { ms(*sound - start), recorder.jumpsBetween(*sound, *sound + window) };
}

// VLC serving a looped MP3 tone over RTSP on 127.0.0.1, as a station that nobody here wrote
// would. It refuses to run as root, so there it runs as nobody.
class VlcStation
{
public:
    // Asks first and kills only after 5 s. The destructor body runs before the members are
    // destroyed, so VLC is told to stop while the folder with its tone still exists.
    ~VlcStation()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The station's address, or empty (with the reason on stderr) when VLC cannot serve.
    QString start(const QString& path)
    {
        const QString vlc = QStandardPaths::findExecutable(QStringLiteral("cvlc"));
        const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
        if (vlc.isEmpty() || gst.isEmpty()) {
            std::fprintf(stderr, "radio-bench: cvlc is not installed (vlc-bin, vlc-plugin-base): no VLC station\n");
            return {};
        }
        // A QTemporaryDir is open to its owner only. When VLC runs as another user, it needs read
        // and search permission here to reach the tone.
        QFile::setPermissions(m_dir.path(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                | QFileDevice::ExeOther);
        const QString tone = m_dir.filePath(QStringLiteral("tone.mp3"));
        // Blocks until the file is complete. With audiotestsrc's default of 1024 samples per
        // buffer, 1300 buffers at 44100 Hz make about 30 s, which VLC then loops.
        if (QProcess::execute(gst,
                { "-q", "audiotestsrc", "freq=440", "num-buffers=1300", "!", "audio/x-raw,rate=44100,channels=2", "!",
                    "lamemp3enc", "bitrate=128", "!", "filesink", "location=" + tone })
            != 0) {
            std::fprintf(stderr, "radio-bench: no MP3 tone for VLC (lamemp3enc)\n");
            return {};
        }
        QFile::setPermissions(tone, QFileDevice::ReadOwner | QFileDevice::ReadOther);
        const quint16 port = freePort();
        const QString url = QStringLiteral("rtsp://127.0.0.1:%1%2").arg(port).arg(path);
        // The sdp part makes VLC itself the RTSP server at this address, and sout-keep holds the
        // stream output open when the file starts over.
        QStringList args
            = { "--intf", "dummy", "--no-video", "--loop", tone, "--sout", "#rtp{sdp=" + url + "}", "--sout-keep" };
        QString program = vlc;
        if (geteuid() == 0) {
            // The program becomes an argument of runuser: "runuser -u nobody -- cvlc ...", with
            // everything after the dashes left to VLC.
            args.prepend(vlc);
            args = QStringList { "-u", "nobody", "--" } + args;
            program = QStringLiteral("runuser");
        }
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(program, args);
        // The port accepts only once VLC has set up its server, so connecting is the test for
        // readiness. A refused try costs little more than the 50 ms pause, which makes about 5 s
        // in all; a VLC that has ended stops the wait early.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (probe.waitForConnected(100))
                return url;
            if (m_process.state() == QProcess::NotRunning)
                break;
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "radio-bench: VLC did not serve on port %u\n", unsigned(port));
        return {};
    }

private:
    // Binding to port 0 lets the system choose. The socket closes on return, which leaves the
    // number for VLC to bind.
    static quint16 freePort()
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }

    // Declared before the process, so it is destroyed after it.
    QTemporaryDir m_dir;
    QProcess m_process;
};

} // namespace

// For each kind of station plays the peer and then each of our configurations, `runs` times each.
// Returns 1 only if the peer or the sound setup is missing; a player that is never heard gets a
// row that says so, and the table goes on.
int cleanStartCompare(const QString& self, const RtspServerProcess& server, int runs, const QStringList& configs)
{
    const QString peer = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    PulseAudioServer pulse;
    SoundRecorder recorder(pulse);
    if (peer.isEmpty() || !startSound(pulse, recorder))
        return 1;
    VlcStation vlc;
    struct Kind
    {
        QString name;
        QString url;
    };
    std::vector<Kind> kinds;
    // Without VLC its rows are left out and the other stations are still measured.
    if (const QString url = vlc.start(QStringLiteral("/encoder/cnr1")); !url.isEmpty())
        kinds.push_back({ QStringLiteral("VLC, MP3"), url });
    kinds.push_back({ QStringLiteral("GStreamer, L16"), server.stationUrl(3) });
    kinds.push_back({ QStringLiteral("GStreamer, AAC"), server.codecUrl(QStringLiteral("aac")) });
    kinds.push_back({ QStringLiteral("GStreamer, MP3"), server.codecUrl(QStringLiteral("mp3")) });

    constexpr auto kWindow = 5s;
    std::printf("\nclean start through PulseAudio: steps of >= %d between neighbouring samples in the first %d s of "
                "sound, median of %d runs; start to sound, median ms (ratio to gst-launch)\n",
        SoundRecorder::JumpStep, int(std::chrono::seconds(kWindow).count()), runs);
    std::printf("%-16s %-26s %8s %10s %14s %8s\n", "station", "player", "jumps", "(runs)", "start to sound", "ratio");
    for (const Kind& kind : kinds) {
        struct Row
        {
            QString name;
            QString program;
            QStringList args;
        };
        // The peer has to stay the first row: its median is the divisor for the rows after it.
        std::vector<Row> rows { { QStringLiteral("gst-launch-1.0 playbin"), peer,
            { "playbin", "uri=" + kind.url, "audio-sink=pulsesink" } } };
        for (const QString& config : configs) {
            // "200/1" gives latency 200 and mode 1; plain "200" has an empty second section, which
            // is passed on as mode -1.
            const QString latency = config.section(u'/', 0, 0);
            const QString mode = config.section(u'/', 1, 1);
            rows.push_back({ QStringLiteral("ours, %1 ms, mode %2").arg(latency, mode.isEmpty() ? "-1" : mode), self,
                { "--play", kind.url, "--sink", "pulsesink", "--latency", latency, "--buffer-mode",
                    mode.isEmpty() ? QStringLiteral("-1") : mode } });
        }
        // Reset for each station. If the peer was never heard it stays 0, and the ratios of that
        // station print as 0.00.
        double peerMs = 0;
        for (const Row& row : rows) {
            std::vector<double> jumps, times;
            for (int i = 0; i < runs; ++i) {
                // Runs without a sound are left out, so the medians may cover fewer than `runs`
                // values; the list in brackets shows how many there were.
                if (const auto r = playWindow(recorder, row.program, row.args, kWindow)) {
                    jumps.push_back(r->jumps);
                    times.push_back(r->startToSound);
                }
            }
            if (times.empty()) {
                std::printf("%-16s %-26s %8s\n", qPrintable(kind.name), qPrintable(row.name), "never heard");
                continue;
            }
            const double t = median(times);
            if (&row == &rows.front())
                peerMs = t;
            std::printf("%-16s %-26s %8.0f %10s %14.0f %8.2f\n", qPrintable(kind.name), qPrintable(row.name),
                median(jumps), qPrintable("(" + list(jumps) + ")"), t, peerMs > 0 ? t / peerMs : 0.0);
            std::fflush(stdout);
        }
    }
    return 0;
}

// Runs the two players one after the other, never together, since both would be heard in the same
// recording. One run without sound ends the comparison with 1.
int soundCompare(const QString& self, const QString& url, int runs)
{
    const QString peer = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    PulseAudioServer pulse;
    SoundRecorder recorder(pulse);
    if (peer.isEmpty() || !startSound(pulse, recorder))
        return 1;
    std::vector<double> ours, theirs, click, after;
    for (int i = 0; i < runs; ++i) {
        const bool oursFirst = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            // Even rounds play ours and then the peer, odd rounds the reverse: for i = 1, k = 0
            // gives true == false, so the peer goes first.
            const bool isOurs = (k == 0) == oursFirst;
            const auto h = isOurs
                ? playOnce(recorder, self, { "--play", url, "--sink", "pulsesink" }, true)
                : playOnce(recorder, peer, { "playbin", "uri=" + url, "audio-sink=pulsesink" }, false);
            if (!h) {
                std::fprintf(stderr, "radio-bench: %s was never heard\n", isOurs ? "ours" : "gst-launch-1.0");
                return 1;
            }
            (isOurs ? ours : theirs).push_back(h->startToSound);
            if (h->clickToSound)
                click.push_back(*h->clickToSound);
            if (h->soundAfterPlaying)
                after.push_back(*h->soundAfterPlaying);
        }
    }
    const double mo = median(ours), mt = median(theirs);
    std::printf("\nthrough PulseAudio (null sink, monitor recorded), %d runs each\n", runs);
    std::printf("%-34s %12.1f %14.1f %8.2f %8s\n", "first audible sample, median ms", mo, mt, mt > 0 ? mo / mt : 0.0,
        "<= 1.00");
    std::printf("%-34s %12.1f\n", "  ours from setSource(), median ms", median(click));
    // Sorted so that the front and back are the lowest and the highest.
    std::sort(after.begin(), after.end());
    if (!after.empty())
        std::printf("sound after \"playing\", ms: median %+.0f, min %+.0f, max %+.0f (goal within +-250)\n",
            median(after), after.front(), after.back());
    std::printf("runs, ms from process start to sound: ours %s | gst-launch %s\n", qPrintable(list(ours)),
        qPrintable(list(theirs)));
    return 0;
}

// Plays through the relay once per configuration, with the player inside this process instead of a
// child, which is why the waits here have to run the Qt event loop.
int lossyCompare(quint16 serverPort, const QString& path, int seconds, const QStringList& configs, double lossPercent,
    int stallMaxMs)
{
    PulseAudioServer pulse;
    SoundRecorder recorder(pulse);
    if (!startSound(pulse, recorder))
        return 1;
    LossyRelay::Link link;
    link.lossPercent = lossPercent;
    // Keeps the range from turning round: a maximum of 100 with a minimum of 200 becomes 200, and
    // each stall then lasts exactly 200 ms.
    link.retransmitMaxMs = std::max(link.retransmitMinMs, stallMaxMs);
    std::printf("\nlossy link (RTSP over TCP through a relay: %.0f%% of segments lost and resent after %d-%d ms, "
                "%d ms delay + up to %d ms jitter), %d s of playing each\n",
        link.lossPercent, link.retransmitMinMs, link.retransmitMaxMs, link.delayMs, link.jitterMs, seconds);
    std::printf("%-10s %16s %14s %10s %8s\n", "latency", "click to sound", "gaps >= 30 ms", "gaps/min", "stalls");
    for (const QString& config : configs) {
        // LATENCY or LATENCY/BUFFER-MODE; without a mode, the player's own.
        const QByteArray name = config.toLatin1();
        link.seed = 7; // the same losses for every latency
        // A new relay for each configuration starts its connection and stall counts at 0, so the
        // seeds repeat. The player is declared after it and is therefore destroyed first, while
        // the relay still runs.
        LossyRelay relay(serverPort, link);
        radio::GstPlayer player(QStringLiteral("pulsesink"));
        player.setStreamLatency(config.section(u'/', 0, 0).toInt());
        if (config.contains(u'/'))
            player.setBufferMode(config.section(u'/', 1, 1).toInt());
        const auto click = Clock::now();
        // The rtspt scheme makes GStreamer carry the media within the TCP connection; the relay
        // passes nothing else.
        player.setSource(QStringLiteral("rtspt://127.0.0.1:%1%2").arg(relay.port()).arg(path));
        processEventsUntil([&] { return recorder.firstOnsetSince(click).has_value(); }, 20000);
        const auto first = recorder.firstOnsetSince(click);
        if (!first) {
            std::printf("%-10s %16s\n", name.constData(), "never heard");
            continue;
        }
        processEventsUntil([] { return false; }, seconds * 1000);
        // Counted before stop(), or the silence that follows it would count as a gap.
        const int gaps = recorder.gapsSince(*first, 30ms);
        player.stop();
        // Four gaps in 30 s print as 8.0 per minute. The stalls count from the connect on, so they
        // include those before the first sound.
        std::printf("%-10s %13.0f ms %14d %10.1f %8d\n", name.constData(), ms(*first - click), gaps,
            gaps * 60.0 / seconds, relay.stalls());
        std::fflush(stdout);
        // Lets the sound die away so that the next configuration's onset is its own, for at most
        // 10 s.
        processEventsUntil([&] { return !recorder.soundingNow(300ms); }, 10000);
    }
    return 0;
}
