#include "TrayIcon.h"

#include <QElapsedTimer>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTimer>
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

static void initResources()
{
    // The resources sit in a static library, so nothing pulls them in by itself.
    Q_INIT_RESOURCE(sonoril);
}

namespace {

// Draws the SVG at the size asked for, once per size: a tray asks for one or two sizes, so
// start-up renders those and not a whole set.
class SvgIconEngine : public QIconEngine
{
public:
    explicit SvgIconEngine(std::shared_ptr<QSvgRenderer> renderer)
        : m_renderer(std::move(renderer))
    {
    }

    // The picture is square; a slot that is not gets it centred, never stretched.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QSize square = actualSize(rect.size(), mode, state);
        const QRect at(
            rect.topLeft() + QPoint((rect.width() - square.width()) / 2, (rect.height() - square.height()) / 2),
            square);
        painter->drawPixmap(at, pixmap(square, mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        const int side = actualSize(size, mode, state).width();
        if (const auto it = m_cache.find(side); it != m_cache.end())
            return it->second;
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        m_renderer->render(&painter);
        painter.end();
        m_cache.emplace(side, pixmap);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override
    {
        const int side = std::max(1, std::min(size.width(), size.height()));
        return { side, side };
    }
    QIconEngine* clone() const override { return new SvgIconEngine(m_renderer); }
    bool isNull() override { return !m_renderer->isValid(); }

private:
    std::shared_ptr<QSvgRenderer> m_renderer;
    std::map<int, QPixmap> m_cache; // by side
};

} // namespace

QIcon sonorilIcon()
{
    initResources();
    // Rendered here rather than through the SVG icon-engine plugin, which may be missing.
    return QIcon(new SvgIconEngine(std::make_shared<QSvgRenderer>(QStringLiteral(":/sonoril/ondaro.svg"))));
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
