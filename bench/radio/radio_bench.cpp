// Our stream player beside gst-launch-1.0's playbin, on the same local RTSP server in the
// same run: time until the first audio buffer reaches the sink, and CPU while playing.
//
//   radio-bench [--runs N] [--station N]                     the comparison (run.sh runs it)
//               [--cpu-rounds N] [--cpu-seconds S] [--cpu-sinks pulse,fake]
//                  CPU while both play at once, into PulseAudio's null sink and a fake sink
//               [--sound-runs N] [--lossy-seconds S] [--lossy-latencies MS[/BUFFER-MODE],...]
//               [--lossy-links PERCENT/LONGEST-STALL-MS,...]
//               [--clean-runs N] [--clean-configs LATENCY/BUFFER-MODE,...]
//                  through a PulseAudio of its own, over a lossy link, and the clicks of the
//                  first seconds per station kind (0: skip any)
//   radio-bench --play URL                                   one player; prints PLAYING when
//                                                            the first buffer reaches the sink
#include "CpuBench.h"
#include "GstPlayer.h"
#include "SoundBench.h"
#include "support/PulseAudioServer.h"
#include "support/RtspServerProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

const QString kSink = QStringLiteral("fakesink sync=true");

int playOne(const QString& url, const QString& sink, int latencyMs, int bufferMode)
{
    radio::GstPlayer player(sink);
    if (latencyMs >= 0)
        player.setStreamLatency(latencyMs);
    player.setBufferMode(bufferMode);
    QElapsedTimer clock;
    QObject::connect(&player, &radio::Player::stateChanged, [&](radio::State, radio::State now) {
        if (now == radio::State::Playing)
            std::printf("PLAYING %.1f\n", clock.nsecsElapsed() / 1e6);
        else if (now == radio::State::Failed)
            std::printf("FAILED\n");
        std::fflush(stdout);
    });
    QObject::connect(&player, &radio::Player::error, [](const QString& why) {
        std::fprintf(stderr, "radio-bench: %s\n", qPrintable(why));
        QCoreApplication::exit(1);
    });
    clock.start();
    player.setSource(url);
    return QCoreApplication::exec();
}

struct Contender
{
    QString name;
    QString program;
    QStringList args;
    QByteArray marker; // the stdout line content that means "first buffer at the sink"
};

// Milliseconds from process start until `marker` appears on its stdout; `rest` gets what
// follows the marker on its line.
std::optional<double> timeToMarker(const Contender& c, QByteArray* rest = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    p.start(c.program, c.args);
    std::optional<double> ms;
    QByteArray pending;
    while (!ms && clock.elapsed() < 30000 && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(50);
        pending += p.readAllStandardOutput();
        if (const qsizetype at = pending.indexOf(c.marker); at >= 0) {
            ms = clock.nsecsElapsed() / 1e6;
            if (rest) {
                const QByteArray after = pending.mid(at + c.marker.size());
                *rest = after.left(after.indexOf('\n')).trimmed();
            }
        } else if (pending.size() > 65536)
            pending = pending.right(4096);
    }
    p.kill();
    p.waitForFinished(5000);
    return ms;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString argAfter(const QStringList& args, const QString& name, const QString& fallback)
{
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

int compare(const QStringList& args)
{
    const int runs = std::max(1, argAfter(args, "--runs", "7").toInt());
    const int cpuSeconds = std::max(1, argAfter(args, "--cpu-seconds", "10").toInt());
    const int station = std::clamp(argAfter(args, "--station", "3").toInt(), 1, 8);
    const QString peer = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (peer.isEmpty()) {
        std::fprintf(stderr, "radio-bench: gst-launch-1.0 is not installed\n");
        return 1;
    }
    qputenv("RTSP_TEST_SERVER", (QCoreApplication::applicationDirPath() + "/rtsp-test-server").toLocal8Bit());
    RtspServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "radio-bench: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString url = server.stationUrl(station);
    const QString self = QCoreApplication::applicationFilePath();

    // Both are timed to the first buffer the sink renders: the player reports playing once its
    // first buffer is due on the clock, and a synchronised fakesink logs "chain" at that moment.
    const Contender ours { "sonoril player", self, { "--play", url }, "PLAYING" };
    const Contender theirs { "gst-launch-1.0 playbin", peer,
        { "-v", "playbin", "uri=" + url, "audio-sink=" + kSink + " silent=false" }, ": last-message = chain" };

    std::vector<double> oursMs, theirsMs, oursInnerMs;
    for (int i = 0; i < runs; ++i) {
        // Alternate who goes first, so neither always meets a warmer server.
        const bool oursFirst = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool isOurs = (k == 0) == oursFirst;
            QByteArray rest;
            const auto ms = timeToMarker(isOurs ? ours : theirs, &rest);
            if (!ms) {
                std::fprintf(stderr, "radio-bench: %s never played\n", qPrintable((isOurs ? ours : theirs).name));
                return 1;
            }
            (isOurs ? oursMs : theirsMs).push_back(*ms);
            if (isOurs)
                oursInnerMs.push_back(rest.toDouble());
        }
    }

    processEventsUntil([] { return false; }, 200); // the server's lines are read in the event loop
    const int opened = int(server.eventsOf("OPEN").size());

    auto list = [](const std::vector<double>& v) {
        QStringList out;
        for (double x : v)
            out << QString::number(x, 'f', 1);
        return out.join(' ');
    };
    const double mo = median(oursMs), mt = median(theirsMs);
    std::printf(
        "stream %s, %d runs, sink \"%s\", %d sessions opened\n\n", qPrintable(url), runs, qPrintable(kSink), opened);
    std::printf("%-34s %12s %14s %8s %8s\n", "", "ours", "gst-launch", "ratio", "goal");
    std::printf("%-34s %12.1f %14.1f %8.2f %8s\n", "first buffer played, median ms", mo, mt, mo / mt, "<= 1.10");
    std::printf("%-34s %12.1f\n", "  ours from setSource(), median ms", median(oursInnerMs));
    std::printf("\nruns, ms from process start: ours %s | gst-launch %s\n", qPrintable(list(oursMs)),
        qPrintable(list(theirsMs)));
    std::fflush(stdout);

    if (const int cpuRounds = argAfter(args, "--cpu-rounds", "9").toInt(); cpuRounds > 0) {
        for (const QString& kind : argAfter(args, "--cpu-sinks", "pulse,fake").split(u',')) {
            // A sound server of its own for the real output: its clock is the pipeline's then.
            PulseAudioServer pulse;
            if (kind == QLatin1String("pulse")) {
                if (!PulseAudioServer::available() || !pulse.start()) {
                    std::fprintf(
                        stderr, "radio-bench: no PulseAudio for the CPU run: %s\n", qPrintable(pulse.errorString()));
                    return 1;
                }
                pulse.exportToEnvironment();
            }
            const QString sink = kind == QLatin1String("pulse") ? QStringLiteral("pulsesink") : kSink;
            if (cpuCompare(self, url, sink, cpuRounds, cpuSeconds) != 0)
                return 1;
        }
    }

    if (const int soundRuns = argAfter(args, "--sound-runs", QString::number(runs)).toInt(); soundRuns > 0) {
        if (soundCompare(self, url, soundRuns) != 0)
            return 1;
        std::fflush(stdout);
    }
    if (const int cleanRuns = argAfter(args, "--clean-runs", "3").toInt(); cleanRuns > 0) {
        const QStringList configs = argAfter(args, "--clean-configs", "500/2,500/3,1000/3").split(u',');
        if (cleanStartCompare(self, server, cleanRuns, configs) != 0)
            return 1;
        std::fflush(stdout);
    }
    if (const int lossySeconds = argAfter(args, "--lossy-seconds", "20").toInt(); lossySeconds > 0) {
        const QStringList latencies = argAfter(args, "--lossy-latencies", "500,1000,2000").split(u',');
        // PERCENT/LONGEST-STALL-MS per link
        for (const QString& link : argAfter(args, "--lossy-links", "3/600,5/1000").split(u',')) {
            const double loss = link.section(u'/', 0, 0).toDouble();
            const int stallMax = link.section(u'/', 1, 1).toInt();
            if (lossyCompare(server.port(), QStringLiteral("/encoder/cnr%1").arg(station), lossySeconds, latencies,
                    loss, stallMax)
                != 0)
                return 1;
            std::fflush(stdout);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (const qsizetype i = args.indexOf("--play"); i >= 0 && i + 1 < args.size())
        return playOne(args[i + 1], argAfter(args, "--sink", kSink), argAfter(args, "--latency", "-1").toInt(),
            argAfter(args, "--buffer-mode", "-1").toInt());
    return compare(args);
}
