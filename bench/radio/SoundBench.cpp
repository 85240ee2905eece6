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
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString list(const std::vector<double>& v)
{
    QStringList out;
    for (double x : v)
        out << QString::number(x, 'f', 0);
    return out.join(' ');
}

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
    const auto start = Clock::now();
    p.start(program, args);
    std::optional<Clock::time_point> playingSeen;
    double sinceClick = 0;
    QByteArray out;
    std::optional<Clock::time_point> sound;
    while (Clock::now() - start < 20s && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(5);
        out += p.readAllStandardOutput();
        if (!playingSeen) {
            if (const qsizetype at = out.indexOf("PLAYING "); at >= 0 && out.indexOf('\n', at) > at) {
                playingSeen = Clock::now();
                sinceClick = out.mid(at + 8, out.indexOf('\n', at) - at - 8).trimmed().toDouble();
            }
        }
        sound = recorder.firstOnsetSince(start);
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
        const auto click = *playingSeen
            - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(sinceClick));
        h.clickToSound = ms(*sound - click);
        h.soundAfterPlaying = ms(*sound - *playingSeen);
    }
    const auto quietBy = Clock::now() + 10s;
    while (recorder.soundingNow(300ms) && Clock::now() < quietBy)
        std::this_thread::sleep_for(20ms);
    return h;
}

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
    pulse.exportToEnvironment();
    if (!recorder.start()) {
        std::fprintf(stderr, "radio-bench: %s\n", qPrintable(recorder.errorString()));
        return false;
    }
    return true;
}

} // namespace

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
    std::sort(after.begin(), after.end());
    if (!after.empty())
        std::printf("sound after \"playing\", ms: median %+.0f, min %+.0f, max %+.0f (goal within +-250)\n",
            median(after), after.front(), after.back());
    std::printf("runs, ms from process start to sound: ours %s | gst-launch %s\n", qPrintable(list(ours)),
        qPrintable(list(theirs)));
    return 0;
}

int lossyCompare(quint16 serverPort, const QString& path, int seconds, const std::vector<int>& latencies,
    double lossPercent, int stallMaxMs)
{
    PulseAudioServer pulse;
    SoundRecorder recorder(pulse);
    if (!startSound(pulse, recorder))
        return 1;
    LossyRelay::Link link;
    link.lossPercent = lossPercent;
    link.retransmitMaxMs = std::max(link.retransmitMinMs, stallMaxMs);
    std::printf("\nlossy link (RTSP over TCP through a relay: %.0f%% of segments lost and resent after %d-%d ms, "
                "%d ms delay + up to %d ms jitter), %d s of playing each\n",
        link.lossPercent, link.retransmitMinMs, link.retransmitMaxMs, link.delayMs, link.jitterMs, seconds);
    std::printf("%-10s %16s %14s %10s %8s\n", "latency", "click to sound", "gaps >= 30 ms", "gaps/min", "stalls");
    for (const int latency : latencies) {
        link.seed = 7; // the same losses for every latency
        LossyRelay relay(serverPort, link);
        radio::GstPlayer player(QStringLiteral("pulsesink"));
        player.setStreamLatency(latency);
        const auto click = Clock::now();
        player.setSource(QStringLiteral("rtspt://127.0.0.1:%1%2").arg(relay.port()).arg(path));
        processEventsUntil([&] { return recorder.firstOnsetSince(click).has_value(); }, 20000);
        const auto first = recorder.firstOnsetSince(click);
        if (!first) {
            std::printf("%-10d %16s\n", latency, "never heard");
            continue;
        }
        processEventsUntil([] { return false; }, seconds * 1000);
        const int gaps = recorder.gapsSince(*first, 30ms);
        player.stop();
        std::printf("%-10d %13.0f ms %14d %10.1f %8d\n", latency, ms(*first - click), gaps, gaps * 60.0 / seconds,
            relay.stalls());
        std::fflush(stdout);
        processEventsUntil([&] { return !recorder.soundingNow(300ms); }, 10000);
    }
    return 0;
}
