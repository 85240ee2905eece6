#include "TimeStamp.h"

#include <compare>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using upd::TimeStamp;

namespace {

constexpr std::int64_t kDay = 86400;

TimeStamp stamp(std::string_view text)
{
    const auto t = TimeStamp::parse(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(TimeStamp {});
}

TEST(TimeStampTest, ValidStampsParse)
{
    struct Case
    {
        std::string text;
        std::string formatted;
    };
    const std::vector<Case> cases = {
        { "1900-1-1", "1900-1-1" },
        { "2006-3-14 9:05", "2006-3-14 9:05:00" },
        { "2006-03-14 09:05:33", "2006-3-14 9:05:33" },
        { "2006-3-14 9:5:3", "2006-3-14 9:05:03" },
        { "  2006-3-14 \t", "2006-3-14" },
        { "2006-3-14\t  23:59:59 ", "2006-3-14 23:59:59" },
        { "2006-3-14 0:00", "2006-3-14" },
        { "2000-2-29", "2000-2-29" },
        { "2004-2-29 12:00", "2004-2-29 12:00:00" },
        { "0001-1-1", "0001-1-1" },
        { "9999-12-31 23:59:59", "9999-12-31 23:59:59" },
    };
    for (const Case& c : cases) {
        const auto t = TimeStamp::parse(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->format(), c.formatted) << c.text;
    }
    // fixed points of the scale: its start, and 1970-1-1 719162 days later
    EXPECT_EQ(stamp("0001-1-1").seconds, 0);
    EXPECT_EQ(stamp("1970-1-1 0:00:01").seconds, 719162 * kDay + 1);
}

TEST(TimeStampTest, InvalidStampsAreRefused)
{
    const std::vector<std::string> cases = {
        "", "   ", "1900-1", "1900", "1900-2-30",
        "1900-2-29", // not a leap year
        "2006-4-31", "2006-13-1", "2006-0-1", "2006-1-0", "0000-1-1", "06-3-14", "20060-3-14", "2006-003-14",
        "2006-3-014", "-2006-3-14", "2006/3/14", "2006-3-14x", "2006-3-14T9:05", "2006-3-14 25:00", "2006-3-14 24:00",
        "2006-3-14 9:60", "2006-3-14 9:05:60", "2006-3-14 9", "2006-3-14 9:", "2006-3-14 9:05:", "2006-3-14 9:05:33:1",
        "2006-3-14 9:05 x", "2006-3-14 -9:05", "2006-3-14 009:05", "2006-3-14 +9:05", "2006- 3-14",
        "\xB6\xFE\xC1\xE3\xC1\xE3\xC1\xF9", // 二零零六
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(TimeStamp::parse(text)) << '"' << text << '"';
}

TEST(TimeStampTest, ComparesAsPointsInTime)
{
    struct Case
    {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    const std::vector<Case> cases = {
        { "1900-1-1", "1900-1-1", std::strong_ordering::equal },
        { "1900-1-1", "1900-01-01 00:00:00", std::strong_ordering::equal },
        { "2006-3-14 9:05", "2006-03-14 09:05:00", std::strong_ordering::equal },
        { "1900-1-1", "1900-1-1 0:00:01", std::strong_ordering::less },
        { "1900-1-1", "1899-12-31 23:59:59", std::strong_ordering::greater },
        // text order would get these wrong
        { "2006-3-14 10:00", "2006-3-14 9:59:59", std::strong_ordering::greater },
        { "2006-10-1", "2006-9-30", std::strong_ordering::greater },
        { "2005-12-31 23:59:59", "2006-1-1", std::strong_ordering::less },
        { "2004-2-29", "2004-3-1", std::strong_ordering::less },
    };
    for (const Case& c : cases)
        EXPECT_EQ(stamp(c.a) <=> stamp(c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(stamp("2004-3-1").seconds - stamp("2004-2-28").seconds, 2 * kDay);
    EXPECT_EQ(stamp("2100-3-1").seconds - stamp("2100-2-28").seconds, 1 * kDay);
}

// format() must give text that parses back to the same point, across the whole range.
TEST(TimeStampTest, FormatParsesBack)
{
    const std::int64_t last = stamp("9999-12-31 23:59:59").seconds;
    // a step that is not a whole number of days or minutes reaches many dates and times of day
    for (std::int64_t s = 0; s <= last; s += 86400LL * 37 + 3671) {
        const TimeStamp t { s };
        const auto back = TimeStamp::parse(t.format());
        ASSERT_TRUE(back) << t.format();
        ASSERT_EQ(back->seconds, s) << t.format();
    }
    for (const std::int64_t s : { std::int64_t(0), kDay - 1, kDay, last })
        EXPECT_EQ(TimeStamp::parse(TimeStamp { s }.format())->seconds, s);
}

} // namespace
