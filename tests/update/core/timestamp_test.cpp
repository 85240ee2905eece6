/*
 * Checks date stamps as points on one scale of seconds, and the walk that reads a list's sections
 * without reading the whole text. The stamp tests go from text to seconds with parse(), back with
 * format(), and compare the seconds. The walk tests use IniFile's whole parse as the measure:
 * StampWalk must give the same names and datetimes while it asks, through a callback, for a
 * growing prefix of the text. The callback's largest request is what the tests use to judge how
 * far it read.
 */
#include "TimeStamp.h"

#include <algorithm>
#include <compare>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using upd::StampWalk;
using upd::TimeStamp;

namespace {

// Seconds in a day; the scale has no leap seconds, so whole dates are exact multiples of it.
constexpr std::int64_t kDay = 86400;

// For stamps a test takes to be valid. A refusal is reported here with its text, and the default
// stamp is returned so that the test can go on instead of reading an empty optional.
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
    // The formatted form drops leading zeros from month, day and hour, but pads minutes and
    // seconds to two digits: "9:5:3" comes back as "9:05:03". Midnight is written as the date
    // alone, so "2006-3-14 0:00" loses its time without losing the point in time.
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
    // 719162 x 86400 + 1 = 62135596801, so the one second of the time of day is added to the days
    // and not lost.
    EXPECT_EQ(stamp("1970-1-1 0:00:01").seconds, 719162 * kDay + 1);
}

TEST(TimeStampTest, InvalidStampsAreRefused)
{
    // Each text breaks one rule or a few: a day the month does not have, a year that is not four
    // digits, a month, day or time part longer than two digits, 24:00 and second 60, a time
    // without minutes, signs, and anything after the stamp. Blanks around a stamp are allowed, but
    // not inside the date.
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
    // 2004 is a leap year, so 28 February to 1 March crosses the 29th and makes two days.
    EXPECT_EQ(stamp("2004-3-1").seconds - stamp("2004-2-28").seconds, 2 * kDay);
    // 2100 divides by 100 but not by 400, so it has no 29 February and the same span is one day.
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
    // The edges a fixed step may jump over: the first second, the last second of the first day,
    // the first second of the second day and the very last second.
    for (const std::int64_t s : { std::int64_t(0), kDay - 1, kDay, last })
        EXPECT_EQ(TimeStamp::parse(TimeStamp { s }.format())->seconds, s);
}

// --- the walk over a list's sections ---

using Seen = std::vector<std::pair<std::string, std::string>>; // name, datetime

// The measure for the walk: names in the order sections() gives them, with "none" where a section
// has no datetime. The walk is asked with the same fallback, so a missing value compares equal on
// both sides.
Seen parsedWhole(std::string_view text)
{
    const auto ini = upd::IniFile::parse(text);
    Seen out;
    for (const auto& name : ini.sections())
        out.emplace_back(name, ini.readString(name, "datetime", "none"));
    return out;
}

// Texts whose sections a prefix could cut wrongly: at every first prefix, from one byte on, the
// walk must see what the whole parse sees, and ask for no byte past the text.
TEST(StampWalkTest, SeesWhatTheWholeParseSeesAtEveryPrefix)
{
    // The wanted result is not written here but taken from the whole parse, so these cases pin
    // agreement between the two readers. A prefix can end inside a header, between CR and LF, or
    // before a later section that repeats an earlier name in another letter case.
    const std::vector<std::pair<const char*, std::string>> texts = {
        { "plain", "[a.exe]\r\ndatetime=2020-1-1\r\n[b.dat]\r\ndatetime=2021-1-1\r\nsize=3\r\n" },
        { "repeated in other case", "[A]\r\nsize=1\r\n[b]\r\ndatetime=2\r\n[a]\r\ndatetime=3\r\n[B]\r\n" },
        { "bracket inside a name", "[a]b]\r\ndatetime=1\r\n[a]\r\ndatetime=2\r\n" },
        { "open bracket only", "[a]\r\n[not a header\r\ndatetime=3\r\n[c]\r\n" },
        { "blank name", "[x]\r\n[   ]\r\ndatetime=9\r\n[y]\r\ndatetime=8\r\n" },
        { "key without value first", "[c]\r\ndatetime\r\ndatetime=4\r\n[d]\r\n" },
        { "CR and LF alone", "[a]\rdatetime=1\r[b]\ndatetime=2\n\n[c]\r\r\ndatetime=3" },
        { "quotes, blanks, NUL", "  [ q ]  \r\n datetime = \"2020-1-1\" \r\n[n\0x]\r\ndatetime=5\r\n"s },
        { "comments", "[a]\r\n;datetime=1\r\n[b]\r\n;[c]\r\ndatetime=2\r\n" },
        { "no sections", "datetime=1\r\n; nothing\r\n" },
        { "empty", "" },
    };
    for (const auto& [what, text] : texts) {
        const Seen want = parsedWhole(text);
        // Two lengths beyond the ordinary ones are included: a first prefix of exactly the text's
        // size and one byte more. For the empty text the loop still runs once, with 1.
        for (std::size_t first = 1; first <= text.size() + 1; ++first) {
            std::size_t asked = 0;
            StampWalk walk(
                text, [&](std::size_t n) { asked = std::max(asked, n); }, first);
            Seen got;
            while (walk.next())
                got.emplace_back(walk.name(), walk.value("datetime", "none"));
            EXPECT_EQ(got, want) << what << ", first prefix " << first;
            EXPECT_LE(asked, text.size()) << what;
            // Once next() has returned false the whole text has been read, and takeWhole() may
            // hand over the complete parse. It must hold as many sections as the walk was expected
            // to visit.
            ASSERT_TRUE(walk.whole()) << what;
            const auto whole = walk.takeWhole();
            EXPECT_EQ(whole.sections().size(), want.size()) << what;
        }
    }
}

// A walk that stops at the first section reads no more than its first prefix; one that goes on
// reads about twice as far as it went.
TEST(StampWalkTest, ReadsOnlyAsFarAsItGoes)
{
    // One section takes 44 bytes plus the digits of its number, so 45 to 49. The first prefix of
    // 4096 bytes holds about 89 of the 20000 sections, and the whole text is 968890 bytes.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "[data\\f" + std::to_string(i) + ".bin]\r\ndatetime=2020-1-1\r\nsize=4096\r\n";
    std::size_t asked = 0;
    StampWalk walk(
        text, [&](std::size_t n) { asked = std::max(asked, n); }, 4096);

    ASSERT_TRUE(walk.next());
    EXPECT_EQ(walk.name(), "data\\f0.bin");
    EXPECT_EQ(asked, 4096u);
    EXPECT_FALSE(walk.whole());

    // The start of the section after the one the walk stops at, here byte 238938. Reading must
    // reach beyond it, since section 5000 is known to be complete only when the next header is
    // seen, but may go no further than 2 x 238938 + 4096 = 481972, about half the text.
    const std::size_t until = text.find("[data\\f5001.bin]");
    // The loop's condition does the work: it moves on until it stands on section 5000, and would
    // also stop at the end of the list.
    while (walk.next() && walk.name() != "data\\f5000.bin") { }
    EXPECT_GT(asked, until);
    EXPECT_LE(asked, 2 * until + 4096);
    EXPECT_FALSE(walk.whole());

    // Sections 0 to 5000 have been visited, 5001 of them, which leaves 14999 for the second loop.
    // The walk resumes where it stood and does not repeat any.
    std::size_t rest = 0;
    while (walk.next())
        ++rest;
    EXPECT_EQ(rest, 20000u - 5001u);
    EXPECT_EQ(asked, text.size());
    EXPECT_TRUE(walk.whole());
}

} // namespace
