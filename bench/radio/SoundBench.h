#pragma once

#include <QString>
#include <QStringList>
#include <vector>

// The middle of the values (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> v);

// Click to first audible sample through PulseAudio, ours (this program with --play) beside
// gst-launch-1.0 playbin, `runs` times each, alternating.
int soundCompare(const QString& self, const QString& url, int runs);
class RtspServerProcess;
// The first seconds of sound, ours at each "LATENCY/BUFFER-MODE" of `configs` beside
// gst-launch-1.0, for a VLC station and the test server's L16, AAC and MP3 stations: the
// clicks (steps between neighbouring samples of at least SoundRecorder::JumpStep) in the first
// 5 s, and the time to the first sound.
int cleanStartCompare(const QString& self, const RtspServerProcess& server, int runs, const QStringList& configs);
// Our player over a lossy link to the RTSP server on `serverPort`, once per latency.
// Each of `configs` is "LATENCY" or "LATENCY/BUFFER-MODE".
int lossyCompare(quint16 serverPort, const QString& path, int seconds, const QStringList& configs, double lossPercent,
    int stallMaxMs);
