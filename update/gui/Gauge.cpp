/*
 * Paints the whole gauge by hand in one pass: frame, background, bar, then the same text twice
 * under two clips that meet where the bar ends.
 */
#include "Gauge.h"

#include <QPainter>

namespace {
const QColor kBackground(0xff, 0xfb, 0xf0);
const QColor kBar(0x00, 0x00, 0xff);
const QColor kFrame(0x80, 0x80, 0x80);
} // namespace

Gauge::Gauge(QWidget* parent)
    : QProgressBar(parent)
{
    setTextVisible(true);
    setFormat(QStringLiteral("%p%"));
    setAlignment(Qt::AlignCenter);
}

void Gauge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    p.setPen(kFrame);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.fillRect(inner, kBackground);

    // Widened to 64 bits so that a range across most of int cannot overflow; an empty range paints
    // no bar.
    const qint64 span = qint64(maximum()) - minimum();
    const double fraction = span > 0 ? double(qint64(value()) - minimum()) / double(span) : 0.0;
    QRect bar = inner;
    // Rounds to the nearest pixel: width 100 at 3 of 8 gives 37.5, so 38.
    bar.setWidth(int(inner.width() * fraction + 0.5));
    p.fillRect(bar, kBar);

    const QString label = text();
    p.setPen(Qt::black);
    p.setClipRect(inner.adjusted(bar.width(), 0, 0, 0));
    p.drawText(inner, Qt::AlignCenter, label);
    p.setPen(Qt::white);
    p.setClipRect(bar);
    p.drawText(inner, Qt::AlignCenter, label);
}
