// The icon engine, through the SVG form: what trays and list views ask of an icon.
#include "Picture.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A red square with a transparent border of a quarter of its side.
constexpr char kSquare[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="4" y="4" width="8" height="8" fill="#ff0000"/></svg>)";

class SvgPicture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("square.svg")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kSquare);
    }
    std::shared_ptr<Picture> picture(const char* name = "square")
    {
        return std::make_shared<Picture>(dir.filePath(QLatin1String(name)));
    }

    QTemporaryDir dir;
};

bool red(QRgb p)
{
    return qAlpha(p) == 255 && qRed(p) == 255 && qGreen(p) == 0;
}

TEST_F(SvgPicture, IconIsSquareAtTheLargestSideTheSlotAllows)
{
    const QIcon icon = Picture::icon(picture(), { { 16, 16 }, { 32, 32 } });
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes(), (QList<QSize> { { 16, 16 }, { 32, 32 } }));
    struct Case
    {
        QSize asked;
        int side;
    };
    for (const Case& c : { Case { { 16, 16 }, 16 }, Case { { 22, 30 }, 22 }, Case { { 64, 48 }, 48 } }) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(icon.actualSize(c.asked), QSize(c.side, c.side));
        const QImage image = icon.pixmap(c.asked, 1.0).toImage();
        ASSERT_EQ(image.size(), QSize(c.side, c.side));
        EXPECT_TRUE(red(image.pixel(c.side / 2, c.side / 2)));
        EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0); // the border stays clear: drawn to scale
    }
}

// A slot wider than high gets the picture centred, not stretched and not at its left edge.
TEST_F(SvgPicture, PaintCentresTheSquareInTheSlot)
{
    QImage slot(30, 22, QImage::Format_ARGB32_Premultiplied);
    slot.fill(Qt::transparent);
    {
        QPainter painter(&slot);
        Picture::icon(picture(), {}).paint(&painter, slot.rect());
    }
    // The 22-pixel square sits at x 4..25; its red middle spans x 9.5..20.5.
    EXPECT_FALSE(red(slot.pixel(8, 11)));
    EXPECT_TRUE(red(slot.pixel(10, 11)));
    EXPECT_TRUE(red(slot.pixel(19, 11)));
    EXPECT_FALSE(red(slot.pixel(21, 11)));
}

// At a pixel ratio of 2 the painter's device gets twice the pixels, not a blown-up 1x picture.
TEST_F(SvgPicture, PaintDrawsAtTheDevicePixelRatio)
{
    // Edges on half pixels: sharp at twice the size, blurred when a 1x drawing is blown up.
    QFile file(dir.filePath(QStringLiteral("fine.svg")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="4.5" y="4.5" width="7" height="7" fill="#ff0000"/></svg>)");
    file.close();
    QImage device(32, 32, QImage::Format_ARGB32_Premultiplied);
    device.setDevicePixelRatio(2.0);
    device.fill(Qt::transparent);
    {
        QPainter painter(&device);
        Picture::icon(picture("fine"), {}).paint(&painter, QRect(0, 0, 16, 16));
    }
    EXPECT_EQ(qAlpha(device.pixel(8, 16)), 0);
    EXPECT_TRUE(red(device.pixel(9, 16)));
    EXPECT_TRUE(red(device.pixel(22, 16)));
    EXPECT_EQ(qAlpha(device.pixel(23, 16)), 0);
}

TEST_F(SvgPicture, DisabledLookComesFromTheStyle)
{
    const QIcon icon = Picture::icon(picture(), {});
    const QImage normal = icon.pixmap(QSize(16, 16), 1.0, QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(QSize(16, 16), 1.0, QIcon::Disabled).toImage();
    ASSERT_EQ(disabled.size(), normal.size());
    EXPECT_NE(disabled, normal);
    EXPECT_FALSE(red(disabled.pixel(8, 8)));
}

// Each size is drawn once; asking again hands back the same pixels.
TEST_F(SvgPicture, EachSizeDrawnOnce)
{
    auto p = picture();
    const QPixmap first = p->pixmap(QSize(24, 24));
    EXPECT_EQ(p->pixmap(QSize(24, 24)).cacheKey(), first.cacheKey());
    EXPECT_NE(p->pixmap(QSize(32, 32)).cacheKey(), first.cacheKey());
}

TEST_F(SvgPicture, MissingOrBrokenPictureIsNullAndClear)
{
    QFile broken(dir.filePath(QStringLiteral("broken.svg")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<svg");
    broken.close();
    for (const char* name : { "missing", "broken" }) {
        SCOPED_TRACE(name);
        auto p = picture(name);
        EXPECT_TRUE(Picture::icon(p, {}).isNull());
        const QImage image = p->pixmap(QSize(8, 8)).toImage();
        ASSERT_EQ(image.size(), QSize(8, 8));
        EXPECT_EQ(qAlpha(image.pixel(4, 4)), 0);
    }
}

} // namespace
