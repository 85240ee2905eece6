#include "Pictures.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QString>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <memory>
#include <vector>

// The resources live in a static library, whose registration the linker may drop unless it is called.
static void initResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(update);
        return true;
    }();
    (void)registered;
}

namespace pictures {
namespace {

// One picture: its SVG parsed the first time a size of it is asked for, each size rendered once.
// Start-up draws only the side picture and the window icon; the marks wait for the first row.
class Picture
{
public:
    explicit Picture(QString resource)
        : m_resource(std::move(resource))
    {
    }

    QPixmap pixmap(QSize size, qreal dpr)
    {
        const QSize pixels = size * dpr;
        const auto key = (quint64(quint32(pixels.width())) << 32) | quint32(pixels.height());
        if (const auto it = m_pixmaps.constFind(key); it != m_pixmaps.cend()) {
            QPixmap cached = *it;
            cached.setDevicePixelRatio(dpr);
            return cached;
        }
        if (!m_renderer) {
            initResources();
            m_renderer = std::make_unique<QSvgRenderer>(m_resource);
            watchForAppEnd(this);
        }
        QPixmap pixmap(pixels);
        pixmap.fill(Qt::transparent);
        if (m_renderer->isValid()) {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            m_renderer->render(&painter);
        }
        m_pixmaps.insert(key, pixmap);
        pixmap.setDevicePixelRatio(dpr);
        return pixmap;
    }

private:
    // Pixmaps must not outlive the application, so the caches are emptied as it ends; a later
    // application fills them anew.
    static void watchForAppEnd(Picture* picture)
    {
        static std::vector<Picture*> filled;
        if (filled.empty())
            qAddPostRoutine([] {
                for (Picture* p : filled) {
                    p->m_pixmaps.clear();
                    p->m_renderer.reset();
                }
                filled.clear();
            });
        filled.push_back(picture);
    }

    QString m_resource;
    std::unique_ptr<QSvgRenderer> m_renderer;
    QHash<quint64, QPixmap> m_pixmaps; // by width and height in device pixels
};

Picture& side()
{
    static Picture p(QStringLiteral(":/update/images/side.svg"));
    return p;
}

// An icon drawn from a Picture at whatever size is asked for, when it is asked for.
class PictureIconEngine : public QIconEngine
{
public:
    PictureIconEngine(Picture& picture, QList<QSize> sizes)
        : m_picture(picture)
        , m_sizes(std::move(sizes))
    {
    }

    QIconEngine* clone() const override { return new PictureIconEngine(m_picture, m_sizes); }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return m_sizes; }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    // `size` in device pixels; QIcon sets the pixel ratio of what it hands on.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        QPixmap normal = m_picture.pixmap(size, 1.0);
        // disabled and selected looks come from the style, as for an icon made of pixmaps
        if (mode == QIcon::Normal || !qobject_cast<QApplication*>(QCoreApplication::instance()))
            return normal;
        QStyleOption option;
        option.palette = QApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, normal, &option);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap drawn = pixmap(rect.size() * dpr, mode, state);
        drawn.setDevicePixelRatio(dpr);
        painter->drawPixmap(rect, drawn);
    }

private:
    Picture& m_picture;
    QList<QSize> m_sizes;
};

QIcon icon(Picture& picture, std::initializer_list<int> sizes)
{
    QList<QSize> list;
    for (int s : sizes)
        list << QSize(s, s);
    return QIcon(new PictureIconEngine(picture, std::move(list)));
}

} // namespace

QPixmap sidePicture(qreal devicePixelRatio)
{
    return side().pixmap(kSideSize, devicePixelRatio);
}

QIcon windowIcon()
{
    static Picture p(QStringLiteral(":/update/images/icon.svg"));
    return icon(p, { 16, 24, 32, 48, 64 });
}

QList<QIcon> marks()
{
    static Picture busy(QStringLiteral(":/update/images/busy.svg"));
    static Picture done(QStringLiteral(":/update/images/done.svg"));
    static Picture failed(QStringLiteral(":/update/images/failed.svg"));
    return { icon(busy, { 16, 32 }), icon(done, { 16, 32 }), icon(failed, { 16, 32 }) };
}

} // namespace pictures
