/*
 * Checks which cookies a jar accepts, which it sends back and when they run out. One table stores
 * headers and compares the Cookie text given for later requests, another feeds date texts to the
 * parser. A test with its own clock covers expiry, moving the time by hand so that nothing depends
 * on waiting.
 */
#include "CookieJar.h"

#include <gtest/gtest.h>

using upd::CookieJar;

namespace {

// A cookie header together with the host and path of the request it answered, from which the jar
// takes the defaults for Domain and Path.
struct Set
{
    std::string header, host, path;
};
// A later request and the exact Cookie text expected for it; an empty text means no cookie may be
// sent.
struct Ask
{
    std::string host, path, expected;
};
struct JarCase
{
    const char* name;
    std::vector<Set> stored;
    std::vector<Ask> asks;
};

// The order in `stored` matters. In SameNameDomainPathIsReplacedInPlace, a=3 takes over the place
// of a=1 and so still comes before b=2, while a=4 has another path and is a cookie of its own,
// sent first because /x is longer than /. The text with a zero byte is given its length, 5,
// because a plain literal would end at the zero.
const std::vector<JarCase> jarCases = {
    { "HostOnlyStaysWithItsHost", { { "a=1", "Example.com", "/" } },
        { { "example.com", "/", "a=1" }, { "www.example.com", "/", "" }, { "other.com", "/", "" } } },
    { "DomainReachesSubdomains", { { "a=1; Domain=.example.com", "www.example.com", "/" } },
        { { "example.com", "/", "a=1" }, { "deep.www.example.com", "/x", "a=1" }, { "badexample.com", "/", "" } } },
    { "ForeignDomainIsRefused",
        { { "a=1; Domain=other.com", "example.com", "/" }, { "b=2; Domain=www.example.com", "example.com", "/" } },
        { { "other.com", "/", "" }, { "www.example.com", "/", "" }, { "example.com", "/", "" } } },
    { "AddressesMatchOnlyThemselves",
        { { "a=1; Domain=0.0.1", "127.0.0.1", "/" }, { "b=2; Domain=127.0.0.1", "127.0.0.1", "/" } },
        { { "127.0.0.1", "/", "b=2" }, { "localhost", "/", "" } } },
    { "DefaultPathIsTheRequestFolder", { { "a=1", "h", "/app/login.htm?next=/x/y" } },
        { { "h", "/app", "a=1" }, { "h", "/app/", "a=1" }, { "h", "/app/sub/file", "a=1" }, { "h", "/application", "" },
            { "h", "/", "" } } },
    { "TopLevelRequestGetsRootPath", { { "a=1", "h", "/login" }, { "b=2", "h", "" } },
        { { "h", "/x/y", "a=1; b=2" } } },
    { "PathAttribute", { { "a=1; Path=/docs/", "h", "/" }, { "b=2; Path=relative", "h", "/in/here" } },
        { { "h", "/docs/", "a=1" }, { "h", "/docs", "" }, { "h", "/in/page", "b=2" }, { "h", "/relative", "" } } },
    { "LongerPathsFirstThenOlder",
        { { "root=1; Path=/", "h", "/" }, { "deep=2; Path=/a/b", "h", "/" }, { "mid=3; Path=/a", "h", "/" },
            { "root2=4; Path=/", "h", "/" } },
        { { "h", "/a/b/c", "deep=2; mid=3; root=1; root2=4" } } },
    { "SameNameDomainPathIsReplacedInPlace",
        { { "a=1; Path=/", "h", "/" }, { "b=2; Path=/", "h", "/" }, { "a=3; Path=/", "h", "/" },
            { "a=4; Path=/x", "h", "/" } },
        { { "h", "/x", "a=4; a=3; b=2" } } },
    { "ZeroOrNegativeMaxAgeRemoves",
        { { "a=1", "h", "/" }, { "b=1", "h", "/" }, { "a=gone; Max-Age=0", "h", "/" },
            { "b=gone; Max-Age=-5", "h", "/" }, { "c=never; Max-Age=0", "h", "/" } },
        { { "h", "/", "" } } },
    { "PastExpiresRemovesFutureKeeps",
        { { "a=1", "h", "/" }, { "a=x; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "h", "/" },
            { "b=2; Expires=Fri, 31 Dec 2100 23:59:59 GMT", "h", "/" } },
        { { "h", "/", "b=2" } } },
    { "MaxAgeWinsOverExpires",
        { { "a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=3600", "h", "/" },
            { "b=2; Max-Age=0; Expires=Fri, 31 Dec 2100 23:59:59 GMT", "h", "/" } },
        { { "h", "/", "a=1" } } },
    { "MalformedAttributesAreIgnored", { { "a=1; Max-Age=soon; Expires=whenever; Domain=", "h", "/" } },
        { { "h", "/", "a=1" } } },
    { "UnusableCookiesAreDropped",
        { { "noequals", "h", "/" }, { "=value", "h", "/" }, { "s=1; Secure", "h", "/" },
            { " spaced = v w ; Path=/", "h", "/" } },
        { { "h", "/", "spaced=v w" } } },
    { "DatesBeyondTheClockRange",
        { { "a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "h", "/" }, { "b=1", "h", "/" },
            { "b=2; Expires=Sun, 06 Nov 1650 08:49:37 GMT", "h", "/" } },
        { { "h", "/", "a=1" } } },
    { "ControlCharactersVoidTheHeader",
        { { "a=1\r\nX-Injected: 1", "h", "/" }, { std::string("b=2\0c", 5), "h", "/" }, { "c=3; Path=/\x7f", "h", "/" },
            { "d=4;\tPath=/", "h", "/" } },
        { { "h", "/", "d=4" } } },
};

class CookieJarCases : public ::testing::TestWithParam<JarCase>
{
};

TEST_P(CookieJarCases, SendsWhatDomainPathAndExpiryAllow)
{
    const JarCase& c = GetParam();
    // Each case has a fresh jar, and all its headers are stored before the first question, so a
    // later header can replace or remove an earlier cookie.
    CookieJar jar;
    for (const Set& s : c.stored)
        jar.store(s.header, s.host, s.path);
    for (const Ask& a : c.asks)
        EXPECT_EQ(jar.headerFor(a.host, a.path), a.expected) << a.host << a.path;
}

INSTANTIATE_TEST_SUITE_P(Rules, CookieJarCases, ::testing::ValuesIn(jarCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookieJar, MaxAgeRunsOutWithTheClock)
{
    // Forty years of 365 days after the clock's epoch. The jar's clock reads this variable by
    // reference, so it is declared first and outlives the jar.
    auto now = std::chrono::system_clock::time_point() + std::chrono::hours(24 * 365 * 40);
    CookieJar jar([&] { return now; });
    jar.store("short=1; Max-Age=60", "h", "/");
    // The number is too large for 64 bits; the cookie still has to be kept as a very long-lived
    // one.
    jar.store("long=2; Max-Age=99999999999999999999", "h", "/");
    jar.store("session=3", "h", "/");
    now += std::chrono::seconds(59);
    // 59 of the 60 seconds have passed, so the short cookie is still sent.
    EXPECT_EQ(jar.headerFor("h", "/"), "short=1; long=2; session=3");
    now += std::chrono::seconds(1);
    // At exactly 60 seconds it is gone: the moment of expiry no longer counts as valid.
    EXPECT_EQ(jar.headerFor("h", "/"), "long=2; session=3");
    now += std::chrono::hours(24 * 365 * 50);
    // Fifty years on, the session cookie remains too, as it has no expiry and the jar lives on.
    EXPECT_EQ(jar.headerFor("h", "/"), "long=2; session=3");
    jar.store("x=1", "h", "/"); // storing sweeps what has run out
    // long, session and x are left; the expired short cookie would make it 4 if it were only
    // hidden from headers.
    EXPECT_EQ(jar.size(), 3u);
}

struct DateCase
{
    const char* text;
    long long epoch; // -1: not a date
};

class CookieDates : public ::testing::TestWithParam<DateCase>
{
};

TEST_P(CookieDates, ParsesTheFormsServersSend)
{
    const auto& c = GetParam();
    const auto t = CookieJar::parseCookieDate(c.text);
    // Any negative number means "not a date", so this table cannot expect a moment before 1970.
    if (c.epoch < 0) {
        EXPECT_FALSE(t.has_value()) << c.text;
    } else {
        // Stops here when there is no value, because the next line dereferences it.
        ASSERT_TRUE(t.has_value()) << c.text;
        // The system clock may tick in finer units, so the time is brought to whole seconds first.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), c.epoch) << c.text;
    }
}

// The first three texts are one moment in three notations, so they share a number, and the
// two-digit year 94 means 1994. Names may be in lower case and fields may have one digit. 31
// February is refused instead of rolling over into March, and so are hour 24, the year 1600 and a
// date without a time.
INSTANTIATE_TEST_SUITE_P(Forms, CookieDates,
    ::testing::Values(DateCase { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
        DateCase { "Sunday, 06-Nov-94 08:49:37 GMT", 784111777 }, DateCase { "Sun Nov  6 08:49:37 1994", 784111777 },
        DateCase { "Thu, 01-Jan-1970 00:00:01 GMT", 1 }, DateCase { "Wed, 29 Feb 2024 23:59:59 GMT", 1709251199 },
        DateCase { "6 november 2030 1:2:3", 1920157323 }, DateCase { "Tue, 31 Feb 2023 10:00:00 GMT", -1 },
        DateCase { "Sun, 06 Nov 1994 24:00:00 GMT", -1 }, DateCase { "Sun, 06 Nov 1600 08:49:37 GMT", -1 },
        DateCase { "Sun, 06 Nov 1994", -1 }, DateCase { "tomorrow", -1 }, DateCase { "", -1 }));

} // namespace
