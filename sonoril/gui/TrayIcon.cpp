#include "TrayIcon.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTimer>
#include <memory>

static void initResources()
{
    // The resources sit in a static library, so nothing pulls them in by itself.
    Q_INIT_RESOURCE(sonoril);
}

QIcon sonorilIcon()
{
    initResources();
    // Rendered here rather than through the SVG icon-engine plugin, which may be missing.
    QSvgRenderer renderer(QStringLiteral(":/sonoril/ondaro.svg"));
    QIcon icon;
    for (int size : { 16, 22, 24, 32, 48, 64, 128 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

namespace {
constexpr int kPollMs = 10;

bool placed(const QRect& r)
{
    return r.isValid() && !r.isEmpty() && r.topLeft() != QPoint(0, 0);
}
} // namespace

void whenIconPlaced(QObject* context, std::function<QRect()> geometry, int boundMs, std::function<void()> then)
{
    if (placed(geometry())) {
        then();
        return;
    }
    // No signal tells when the host has docked the icon, so its place is polled briefly.
    auto* poll = new QTimer(context);
    poll->setInterval(kPollMs);
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    QObject::connect(poll, &QTimer::timeout, context,
        [poll, waited, boundMs, geometry = std::move(geometry), then = std::move(then)] {
            if (!placed(geometry()) && waited->elapsed() < boundMs)
                return;
            poll->stop();
            poll->deleteLater();
            then();
        });
    poll->start();
}
