// The pictures from PNGs rendered from the SVGs at build time, for builds without Qt Svg (the
// Windows cross build: its source cannot be had). Same sizes as the SVG form draws.
#include "Pictures.h"

#include <QString>

static void initResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(update_png);
        return true;
    }();
    (void)registered;
}

namespace pictures {
namespace {

QIcon iconOf(const char* name, std::initializer_list<int> sizes)
{
    initResources();
    QIcon icon;
    for (int s : sizes)
        icon.addFile(QStringLiteral(":/update/png/%1-%2.png").arg(QLatin1String(name)).arg(s), QSize(s, s));
    return icon;
}

} // namespace

QPixmap sidePicture(qreal devicePixelRatio)
{
    initResources();
    const bool twice = devicePixelRatio > 1.0;
    QPixmap p(twice ? QStringLiteral(":/update/png/side-2x.png") : QStringLiteral(":/update/png/side-1x.png"));
    p.setDevicePixelRatio(twice ? 2.0 : 1.0);
    return p;
}

QIcon windowIcon()
{
    return iconOf("icon", { 16, 24, 32, 48, 64, 128 });
}

QList<QIcon> marks()
{
    return { iconOf("busy", { 16, 32 }), iconOf("done", { 16, 32 }), iconOf("failed", { 16, 32 }) };
}

} // namespace pictures
