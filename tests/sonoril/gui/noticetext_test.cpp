/*
 * Checks how notice titles and texts are fitted into their limits and how their line breaks are
 * changed. Lengths count bytes in GBK, where a Chinese character takes two, and not QString's
 * UTF-16 units. Measuring, cutting and line breaks are tested alone on tables of cases, then
 * together through the title and text functions with their limits of 63 and 255 bytes.
 */
#include "Fakes.h"
#include "NoticeText.h"

#include <gtest/gtest.h>

namespace {

// Taking a QString lets the tables pass plain literals such as "x".
QString repeat(const QString& s, int n)
{
    return s.repeated(n);
}

TEST(NoticeText, GbkLength)
{
    struct Case
    {
        QString text;
        int bytes;
    };
    // The mixed text counts 6 ASCII bytes and 4 characters of two bytes each, 14 in all.
    const Case cases[] = {
        { "", 0 }, { "Ondaro", 6 }, { QStringLiteral("中文"), 4 }, { QStringLiteral("Ondaro友情提示"), 14 },
        { QStringLiteral("。：，"), 6 }, // full-width punctuation
        { QStringLiteral("é"), 2 }, // in GBK's pinyin row
        { QStringLiteral("a\r\nb"), 4 }, // control characters are single bytes
        { QString::fromUcs4(U"\U0001F600", 1), 1 }, // no GBK form: becomes "?"
        { QStringLiteral("\u0E01"), 1 }, // Thai: no GBK form either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(radio::gbkLength(c.text), c.bytes);
    }
}

TEST(NoticeText, CutAtCharacterBoundary)
{
    const QString han = QStringLiteral("汉");
    const QString emoji = QString::fromUcs4(U"\U0001F600", 1);
    struct Case
    {
        const char* what;
        QString text;
        int maxBytes;
        QString expected;
    };
    // With 63 bytes, 31 characters take 62 and the last byte stays unused; with an "a" in front, 1
    // + 127 * 2 fills 255 exactly. The emoji is two UTF-16 units but counts as one byte, so it
    // fits after 254 bytes and not after 255.
    const Case cases[] = {
        { "short ASCII kept", "Ondaro", 63, "Ondaro" },
        { "ASCII exactly at the limit", repeat("x", 63), 63, repeat("x", 63) },
        { "ASCII one over", repeat("x", 64), 63, repeat("x", 63) },
        { "long ASCII text", repeat("y", 300), 255, repeat("y", 255) },
        { "Chinese never split: 63 bytes hold 31 characters", repeat(han, 40), 63, repeat(han, 31) },
        { "Chinese fills 255 with an odd start", "a" + repeat(han, 200), 255, "a" + repeat(han, 127) },
        { "Chinese after 254 ASCII bytes does not fit", repeat("z", 254) + han, 255, repeat("z", 254) },
        { "Chinese exactly at the limit", repeat(han, 10), 20, repeat(han, 10) },
        { "surrogate pair kept whole", repeat("q", 254) + emoji, 255, repeat("q", 254) + emoji },
        { "surrogate pair dropped whole", repeat("q", 255) + emoji, 255, repeat("q", 255) },
        { "nothing fits", han, 1, "" },
        { "no room at all", "abc", 0, "" },
        { "empty", "", 255, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString cut = radio::cutToGbkBytes(c.text, c.maxBytes);
        EXPECT_EQ(cut, c.expected);
        EXPECT_LE(radio::gbkLength(cut), std::max(c.maxBytes, 0));
    }
}

TEST(NoticeText, LoneCarriageReturnBreaksTheLine)
{
    struct Case
    {
        QString text;
        QString expected;
    };
    // In "\r\r\n" the first return stands alone and is changed; the second belongs to a CR LF
    // pair, which is kept.
    const Case cases[] = {
        { QStringLiteral("开始播放\r可右击托盘图标进行操作。"), QStringLiteral("开始播放\n可右击托盘图标进行操作。") },
        { "a\r\nb", "a\r\nb" },
        { "a\rb\rc", "a\nb\nc" },
        { "\r\r\n", "\n\r\n" },
        { "end\r", "end\n" },
        { "no breaks", "no breaks" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(radio::loneCrToLf(c.text), c.expected);
}

// In the mixed case 253 letters and the return make 254 bytes. The one byte left cannot hold a
// two-byte character, so it is dropped, and the return then becomes a line feed.
TEST(NoticeText, TitleAndTextLimits)
{
    const QString han = QStringLiteral("汉");
    EXPECT_EQ(radio::noticeTitle(repeat(han, 40)), repeat(han, 31));
    EXPECT_EQ(radio::noticeTitle("a\rb"), "a\rb"); // titles are one line; left as they are
    EXPECT_EQ(radio::noticeText(repeat(han, 200)), repeat(han, 127));
    // The cut counts the carriage return as the byte it is before it becomes a line feed.
    EXPECT_EQ(radio::noticeText(repeat("x", 253) + "\r" + han), repeat("x", 253) + "\n");
    const QString start = QStringLiteral("Ondaro已最小化至托盘。\r您可右击托盘图标进行操作。");
    EXPECT_EQ(radio::noticeText(start), QStringLiteral("Ondaro已最小化至托盘。\n您可右击托盘图标进行操作。"));
}

} // namespace
