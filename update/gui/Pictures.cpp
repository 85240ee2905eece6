#include "Pictures.h"

#include "Picture.h"

#include <memory>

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

// Each picture is read the first time a size of it is asked for: start-up draws only the side
// picture and the window icon; the marks wait for the first row.
std::shared_ptr<Picture> picture(const char* name)
{
    initResources();
    return std::make_shared<Picture>(QStringLiteral(":/update/images/") + QLatin1String(name));
}

QIcon icon(const std::shared_ptr<Picture>& picture, std::initializer_list<int> sizes)
{
    QList<QSize> list;
    for (int s : sizes)
        list << QSize(s, s);
    return Picture::icon(picture, std::move(list));
}

} // namespace

QPixmap sidePicture(qreal devicePixelRatio)
{
    static const std::shared_ptr<Picture> side = picture("side");
    QPixmap pixmap = side->pixmap(kSideSize * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon windowIcon()
{
    static const std::shared_ptr<Picture> p = picture("icon");
    return icon(p, { 16, 24, 32, 48, 64 });
}

QList<QIcon> marks()
{
    static const std::shared_ptr<Picture> busy = picture("busy");
    static const std::shared_ptr<Picture> done = picture("done");
    static const std::shared_ptr<Picture> failed = picture("failed");
    return { icon(busy, { 16, 32 }), icon(done, { 16, 32 }), icon(failed, { 16, 32 }) };
}

} // namespace pictures
