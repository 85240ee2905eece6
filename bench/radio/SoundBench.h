#pragma once

#include <QString>
#include <vector>

// Click to first audible sample through PulseAudio, ours (this program with --play) beside
// gst-launch-1.0 playbin, `runs` times each, alternating.
int soundCompare(const QString& self, const QString& url, int runs);
// Our player over a lossy link to the RTSP server on `serverPort`, once per latency.
int lossyCompare(quint16 serverPort, const QString& path, int seconds, const std::vector<int>& latencies,
    double lossPercent, int stallMaxMs);
