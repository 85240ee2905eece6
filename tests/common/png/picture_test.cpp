// The PNG form: which of the PNGs rendered at build time draws a size.
#include "Picture.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// PNGs of one colour each, so the one a pixmap came from shows in its pixels.
class PngPicture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        write("pic-16x16.png", QSize(16, 16), Qt::red);
        write("pic-32x32.png", QSize(32, 32), Qt::green);
        write("pic-64x64.png", QSize(64, 64), Qt::blue);
        // Not sizes of this picture: another picture's, and names that are no size at all.
        write("pictures-8x8.png", QSize(8, 8), Qt::yellow);
        write("pic-axb.png", QSize(8, 8), Qt::yellow);
        write("pic-8x.png", QSize(8, 8), Qt::yellow);
    }
    void write(const char* name, QSize size, Qt::GlobalColor colour)
    {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(dir.filePath(QLatin1String(name))));
    }

    QTemporaryDir dir;
};

TEST_F(PngPicture, SizeDrawnFromTheSmallestPngThatCoversIt)
{
    Picture picture(dir.filePath(QStringLiteral("pic")));
    ASSERT_TRUE(picture.isValid());
    struct Case
    {
        int side;
        QRgb colour;
    };
    // 8: scaled down from 16, never from the names that are no size; 100: scaled up from the largest.
    for (const Case& c : { Case { 8, qRgb(255, 0, 0) }, Case { 16, qRgb(255, 0, 0) }, Case { 22, qRgb(0, 255, 0) },
             Case { 32, qRgb(0, 255, 0) }, Case { 33, qRgb(0, 0, 255) }, Case { 100, qRgb(0, 0, 255) } }) {
        SCOPED_TRACE(c.side);
        const QImage image = picture.pixmap(QSize(c.side, c.side)).toImage();
        ASSERT_EQ(image.size(), QSize(c.side, c.side));
        EXPECT_EQ(image.pixel(c.side / 2, c.side / 2), c.colour);
    }
}

TEST_F(PngPicture, NoPngsIsNull)
{
    auto none = std::make_shared<Picture>(dir.filePath(QStringLiteral("none")));
    EXPECT_FALSE(none->isValid());
    EXPECT_TRUE(Picture::icon(none, {}).isNull());
    EXPECT_EQ(qAlpha(none->pixmap(QSize(16, 16)).toImage().pixel(8, 8)), 0);
}

} // namespace
