#include "Pictures.h"

#include <QPainter>
#include <QString>
#include <QSvgRenderer>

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

QPixmap render(const QString& resource, QSize size, qreal dpr)
{
    initResources();
    QPixmap pixmap(size * dpr);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon icon(const QString& resource, std::initializer_list<int> sizes)
{
    QIcon result;
    for (int s : sizes)
        result.addPixmap(render(resource, QSize(s, s), 1.0));
    return result;
}

} // namespace

QPixmap sidePicture(qreal devicePixelRatio)
{
    return render(":/update/images/side.svg", kSideSize, devicePixelRatio);
}

QIcon windowIcon()
{
    return icon(":/update/images/icon.svg", { 16, 24, 32, 48, 64 });
}

QList<QIcon> marks()
{
    return { icon(":/update/images/busy.svg", { 16, 32 }), icon(":/update/images/done.svg", { 16, 32 }),
        icon(":/update/images/failed.svg", { 16, 32 }) };
}

} // namespace pictures
