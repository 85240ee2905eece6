#include "TrayIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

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
