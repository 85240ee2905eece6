#include "Picture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIconEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Pixmaps must not outlive the application, so the caches are emptied as it ends; a later
// application fills them anew.
std::vector<Picture*>& filled()
{
    static std::vector<Picture*> pictures;
    return pictures;
}

class PictureIconEngine : public QIconEngine
{
public:
    PictureIconEngine(std::shared_ptr<Picture> picture, QList<QSize> sizes)
        : m_picture(std::move(picture))
        , m_sizes(std::move(sizes))
    {
    }

    QIconEngine* clone() const override { return new PictureIconEngine(m_picture, m_sizes); }
    bool isNull() override { return !m_picture->isValid(); }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return m_sizes; }

    // Trays hand out slots that are not square (trayer: 22 by 30).
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::max(1, std::min(size.width(), size.height()));
        return { side, side };
    }

    // `size` in device pixels; QIcon sets the pixel ratio of what it hands on.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap normal = m_picture->pixmap(actualSize(size, mode, state));
        if (mode == QIcon::Normal || !qobject_cast<QApplication*>(QCoreApplication::instance()))
            return normal;
        QStyleOption option;
        option.palette = QApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, normal, &option);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize square = actualSize(rect.size(), mode, state);
        QPixmap drawn = pixmap(square * dpr, mode, state);
        drawn.setDevicePixelRatio(dpr);
        const QPoint corner((rect.width() - square.width()) / 2, (rect.height() - square.height()) / 2);
        painter->drawPixmap(QRect(rect.topLeft() + corner, square), drawn);
    }

private:
    std::shared_ptr<Picture> m_picture;
    QList<QSize> m_sizes;
};

} // namespace

Picture::Picture(QString resource)
    : m_resource(std::move(resource))
{
}

Picture::~Picture()
{
    // Only a picture with pixmaps is listed; the static ones have none left once the
    // application is gone, so they never touch the list as statics are destroyed.
    if (m_pixmaps.isEmpty())
        return;
    auto& all = filled();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

bool Picture::isValid()
{
    if (!m_source)
        m_source = Source::open(m_resource);
    return m_source->isValid();
}

QPixmap Picture::pixmap(QSize pixels)
{
    if (pixels.isEmpty())
        return {};
    const auto key = (quint64(quint32(pixels.width())) << 32) | quint32(pixels.height());
    if (const auto it = m_pixmaps.constFind(key); it != m_pixmaps.cend())
        return *it;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (isValid())
        m_source->draw(image);
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    if (m_pixmaps.isEmpty()) {
        auto& all = filled();
        if (all.empty())
            qAddPostRoutine([] {
                for (Picture* p : std::exchange(filled(), {}))
                    p->dropCache();
            });
        all.push_back(this);
    }
    m_pixmaps.insert(key, pixmap);
    return pixmap;
}

void Picture::dropCache()
{
    m_pixmaps.clear();
    m_source.reset();
}

QIcon Picture::icon(std::shared_ptr<Picture> picture, QList<QSize> sizes)
{
    return QIcon(new PictureIconEngine(std::move(picture), std::move(sizes)));
}
