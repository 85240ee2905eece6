#include "Gbk.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace gbk = upd::gbk;

namespace {

TEST(GbkTest, ConvertsBothWays)
{
    struct Case
    {
        std::string gbk;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        { "", "" }, { "plain.exe", "plain.exe" }, { "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87" }, // 中文
        { "\x95\x5C", "\xE6\x98\x9E" }, // 昞, trail byte 0x5C
        { "\x81\x5D", "\xE4\xB9\x9A" }, // 乚, trail byte 0x5D
        { "a\\\xB1\xED", "a\\\xE8\xA1\xA8" }, // a\表
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gbk::toUtf8(c.gbk), c.utf8);
        EXPECT_EQ(gbk::fromUtf8(c.utf8), c.gbk);
        EXPECT_TRUE(gbk::isValid(c.gbk));
    }
}

TEST(GbkTest, InvalidBytes)
{
    for (const std::string bad : { "\xD6", "a\xFF", "\x81\x20", "\x81\x7F" }) {
        EXPECT_FALSE(gbk::toUtf8(bad)) << bad;
        EXPECT_FALSE(gbk::isValid(bad)) << bad;
    }
    EXPECT_EQ(gbk::toUtf8Lossy("a\xFF"
                               "b"),
        "a\xEF\xBF\xBD"
        "b");
    EXPECT_FALSE(gbk::fromUtf8("\xF0\x9F\x98\x80")); // an emoji has no GBK form
}

TEST(GbkTest, BackslashesToSlashesSkipsTrailBytes)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        { "a\\b\\c", "a/b/c" }, { "\\", "/" }, { "\x95\x5C", "\x95\x5C" }, { "\x95\x5C\\x", "\x95\x5C/x" },
        { "d\\\x95\x5C\\\x95\x5C", "d/\x95\x5C/\x95\x5C" },
        { "\x95", "\x95" }, // a lead byte at the end keeps nothing behind it
    };
    for (const Case& c : cases)
        EXPECT_EQ(gbk::backslashesToSlashes(c.in), c.out) << c.in;
}

TEST(GbkTest, LossyFromUtf8MarksEachCharacterWithoutGbkForm)
{
    EXPECT_EQ(gbk::fromUtf8Lossy("中\xF0\x9F\x98\x80文"), "\xD6\xD0?\xCE\xC4"); // one "?" for a four-byte character
    EXPECT_EQ(gbk::fromUtf8Lossy("a\xFF"
                                 "b"),
        "a?b");
}

// The walk every scan of GBK text shares: a trail byte is never a character of its own.
TEST(GbkTest, SingleByteWalkPassesOverDoubleByteCharacters)
{
    struct Case
    {
        std::string in;
        std::vector<std::size_t> singles;
    };
    const std::vector<Case> cases = {
        { "", {} }, { "ab", { 0, 1 } }, { "\x95\x5C]", { 2 } }, { "a\x81\x5D", { 0 } },
        { "\x95", { 0 } }, // a lead byte at the end stands alone
        { "\x80\xFF", { 0, 1 } }, // neither is a lead byte
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> singles;
        gbk::forEachSingleByte(c.in, [&](std::size_t i) { singles.push_back(i); });
        EXPECT_EQ(singles, c.singles) << c.in;
    }
}

} // namespace
