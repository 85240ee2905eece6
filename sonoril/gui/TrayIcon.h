#pragma once

#include <QIcon>
#include <QRect>
#include <functional>

class QObject;

// The program's icon, from PNGs rendered from its SVG when the program is built: the tray's
// first frame then needs neither Qt Svg nor an SVG parse.
QIcon sonorilIcon();

// Runs `then` once `geometry` gives the icon a place in the tray, or after `boundMs` when it
// never does (a tray host that docks nothing). Until the host has docked the icon, Qt reports
// it at the screen's origin, and a balloon shown then opens in that corner. Nothing runs
// once `context` is gone.
void whenIconPlaced(QObject* context, std::function<QRect()> geometry, int boundMs, std::function<void()> then);
