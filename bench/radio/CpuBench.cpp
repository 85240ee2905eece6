/*
 * Compares the CPU use of two players that play the same stream at the same time. Each round
 * starts both as child processes, lets them settle, takes a snapshot of each process's threads
 * from /proc, waits, and takes a second one. The differences are summed per kind of thread, in one
 * map that holds both milliseconds and sleep counts. The comparison then takes medians over the
 * rounds, of the totals, of the ratios and of each thread kind. A round counts only if both
 * players are still running at its end, and a round that fails ends the whole comparison.
 */
#include "CpuBench.h"

#include "SoundBench.h"
#include "support/RtspServerProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

// Suffix that keeps sleep counts apart from milliseconds in the same map; total() relies on it to
// leave the counts out.
const QString kWaits = QStringLiteral("/waits");

// A thread's kind and its time on a CPU so far, in nanoseconds (schedstat: the tick counters
// of /proc/PID/task/TID/stat are too coarse for seconds of a light stream).
struct ThreadTime
{
    QString kind;
    double ns = 0;
    // Cumulative since the thread began, like ns, so only the difference between two snapshots
    // says anything about the interval.
    double switches = 0; // times it gave up the CPU, waiting
};
using Snapshot = std::map<qint64, ThreadTime>; // by thread id

// The kind is the thread's name less its digits, so that "udpsrc3:src" here and "udpsrc1:src"
// there compare; the main thread is "main" on both sides.
std::optional<Snapshot> snapshot(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    // A process that is gone has no task folder. QProcess reports pid 0 once its child has ended,
    // which lands here too.
    if (!tasks.exists())
        return std::nullopt;
    Snapshot out;
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        QString kind = QString::fromUtf8(comm.readAll()).trimmed();
        // Several threads can end up with the same kind; spent() adds them together.
        kind.remove(QRegularExpression(QStringLiteral("[0-9]")));
        if (tid.toLongLong() == pid)
            kind = QStringLiteral("main");
        double switches = 0;
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (status.open(QIODevice::ReadOnly)) {
            // The prefix match takes only the voluntary count, as the line for the involuntary one
            // begins with "nonvoluntary". If the file cannot be opened, the count stays 0.
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:"))
                    switches = line.mid(line.indexOf(':') + 1).trimmed().toDouble();
            }
        }
        // The first field of schedstat is the time spent on a CPU; an empty read gives 0.
        out[tid.toLongLong()] = { kind, stat.readAll().split(' ').value(0).toDouble(), switches };
    }
    return out;
}

// Milliseconds per kind between two snapshots, and with "/waits" after the kind the times its
// threads went to sleep; a thread that started meanwhile counts from 0.
std::map<QString, double> spent(const Snapshot& before, const Snapshot& after)
{
    std::map<QString, double> out;
    for (const auto& [tid, t] : after) {
        // Threads are matched by id, not by kind, as several may share a kind. A thread that went
        // from 5,000,000 to 12,500,000 ns adds 7.5 ms to its kind; one missing from the second
        // snapshot adds nothing.
        const auto was = before.find(tid);
        const bool had = was != before.end();
        out[t.kind] += (t.ns - (had ? was->second.ns : 0)) / 1e6;
        out[t.kind + kWaits] += t.switches - (had ? was->second.switches : 0);
    }
    return out;
}

// Milliseconds over all kinds; the "/waits" entries are counts and would distort the sum.
double total(const std::map<QString, double>& byKind)
{
    double sum = 0;
    for (const auto& [kind, ms] : byKind) {
        if (!kind.endsWith(kWaits))
            sum += ms;
    }
    return sum;
}

struct Round
{
    std::map<QString, double> ours, theirs;
};

// One pair of players side by side, so that both meet the same load on the machine. Returns
// nothing if a player fails to start, ends early or cannot be read.
std::optional<Round> playRound(
    const QString& self, const QString& peer, const QString& url, const QString& sink, bool oursFirst, int seconds)
{
    QProcess ours, theirs;
    for (QProcess* p : { &ours, &theirs }) {
        // Dropped at the source, so that this process does no work collecting output while the
        // players are measured.
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
    }
    const auto startOurs = [&] { ours.start(self, { "--play", url, "--sink", sink }); };
    const auto startTheirs = [&] { theirs.start(peer, { "playbin", "uri=" + url, "audio-sink=" + sink }); };
    if (oursFirst) {
        startOurs();
        startTheirs();
    } else {
        startTheirs();
        startOurs();
    }
    std::optional<Round> round;
    if (ours.waitForStarted() && theirs.waitForStarted()) {
        // Past the connect and the jitter buffer's first fill on both sides.
        processEventsUntil([] { return false; }, 4000);
        // The same process is read first in both passes, so the small lag between the two reads
        // falls out and both intervals are about equally long.
        const auto both = [&](bool oursNow) {
            std::optional<Snapshot> a, b;
            if (oursNow) {
                a = snapshot(ours.processId());
                b = snapshot(theirs.processId());
            } else {
                b = snapshot(theirs.processId());
                a = snapshot(ours.processId());
            }
            return std::make_pair(a, b);
        };
        const auto [a0, b0] = both(oursFirst);
        processEventsUntil([] { return false; }, seconds * 1000);
        const auto [a1, b1] = both(oursFirst);
        // A player that ended within the interval would show too little CPU and make the ratio
        // meaningless.
        if (a0 && b0 && a1 && b1 && ours.state() == QProcess::Running && theirs.state() == QProcess::Running)
            round = Round { spent(*a0, *a1), spent(*b0, *b1) };
    }
    // Also reached when a start failed. Both are ended here so that the next round does not share
    // the machine with them.
    for (QProcess* p : { &ours, &theirs }) {
        p->kill();
        p->waitForFinished(5000);
    }
    return round;
}

} // namespace

int cpuCompare(const QString& self, const QString& url, const QString& sink, int rounds, int seconds)
{
    const QString peer = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (peer.isEmpty()) {
        std::fprintf(stderr, "radio-bench: gst-launch-1.0 is not installed\n");
        return 1;
    }
    std::vector<Round> done;
    for (int i = 0; i < rounds; ++i) {
        // Even rounds start ours first, odd ones the peer, so an advantage of starting first does
        // not always fall to the same side.
        auto round = playRound(self, peer, url, sink, i % 2 == 0, seconds);
        if (!round) {
            std::fprintf(stderr, "radio-bench: a player ended during CPU round %d\n", i + 1);
            return 1;
        }
        done.push_back(std::move(*round));
    }

    std::vector<double> ratios, oursTotal, theirsTotal;
    std::set<QString> kinds;
    for (const Round& r : done) {
        oursTotal.push_back(total(r.ours));
        theirsTotal.push_back(total(r.theirs));
        // The ratio is taken within a round, where both sides had the same conditions: 52 ms
        // against 50 ms gives 1.04. A peer total of 0 gives 0 instead of a division by zero.
        ratios.push_back(theirsTotal.back() > 0 ? oursTotal.back() / theirsTotal.back() : 0);
        for (const auto& [kind, ms] : r.ours)
            kinds.insert(kind);
        for (const auto& [kind, ms] : r.theirs)
            kinds.insert(kind);
    }
    std::printf("\nCPU while both play %s at once into \"%s\": %d rounds of %d s, who starts first alternating\n",
        qPrintable(url), qPrintable(sink), rounds, seconds);
    std::printf("%-34s %12s %14s %8s %8s\n", "", "ours", "gst-launch", "ratio", "goal");
    // The ratio is the median of the rounds' ratios; bench/run.sh reads this row by its start.
    std::printf("%-34s %12.1f %14.1f %8.3f %8s\n",
        qPrintable(QStringLiteral("CPU user+sys over %1 s, ms, median").arg(seconds)), median(oursTotal),
        median(theirsTotal), median(ratios), "<= 1.05");
    // Both iterators are dereferenced, so at least one round must have been played.
    std::printf("%-34s %12s %14s %8s\n", "  rounds' ratios, lowest-highest", "", "",
        qPrintable(QStringLiteral("%1-%2")
                       .arg(*std::min_element(ratios.begin(), ratios.end()), 0, 'f', 2)
                       .arg(*std::max_element(ratios.begin(), ratios.end()), 0, 'f', 2)));
    std::printf("%-34s\n", "  per thread kind, median ms (/waits: the times it slept):");
    for (const QString& kind : kinds) {
        std::vector<double> a, b, diff;
        for (const Round& r : done) {
            // A kind that one side lacks counts as 0 there, so threads that only one player has
            // still show up.
            const double x = r.ours.count(kind) ? r.ours.at(kind) : 0;
            const double y = r.theirs.count(kind) ? r.theirs.at(kind) : 0;
            a.push_back(x);
            b.push_back(y);
            // The median of the differences can disagree with the difference of the medians: ours
            // 10, 20, 30 against 12, 15, 31 gives -1 here, while the medians 20 and 15 are 5
            // apart.
            diff.push_back(x - y);
        }
        const double ma = median(a), mb = median(b);
        // Both would print as 0.0.
        if (ma < 0.05 && mb < 0.05)
            continue;
        std::printf("    %-30s %12.1f %14.1f %8s   ours less theirs, median %+.1f\n", qPrintable(kind), ma, mb,
            mb > 0 ? qPrintable(QString::number(ma / mb, 'f', 3)) : "-", median(diff));
    }
    QStringList each;
    for (double r : ratios)
        each << QString::number(r, 'f', 3);
    std::printf("  the rounds' ratios: %s\n", qPrintable(each.join(' ')));
    std::fflush(stdout);
    return 0;
}
