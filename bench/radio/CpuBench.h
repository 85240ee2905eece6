#pragma once

#include <QString>

// CPU of our player (this program with --play) beside gst-launch-1.0 playbin, both playing
// `url` at once into `sink`: `rounds` pairs, who starts first alternating, each counted over
// `seconds` after a warm-up. Prints the median of the rounds' ratios, and per kind of thread
// what each side spent, so a difference shows where it sits.
int cpuCompare(const QString& self, const QString& url, const QString& sink, int rounds, int seconds);
