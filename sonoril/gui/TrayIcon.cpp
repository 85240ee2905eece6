#include "TrayIcon.h"

#include "Picture.h"

#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <utility>

static void initResources()
{
    // The resources sit in a static library, so nothing pulls them in by itself.
    Q_INIT_RESOURCE(sonoril);
}

QIcon sonorilIcon()
{
    initResources();
    return Picture::icon(std::make_shared<Picture>(QStringLiteral(":/sonoril/ondaro")), {});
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
