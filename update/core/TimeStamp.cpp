/*
 * Converts time stamps between text and a count of seconds from 1 January of year 1, and walks the
 * sections of a list while parsing only as much of it as needed. StampWalk parses a prefix of the
 * text, hands out the sections known to be complete, and parses a longer prefix when those run
 * out.
 */
#include "TimeStamp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace upd {
namespace {

using namespace std::chrono;

constexpr sys_days kEpoch = year { 1 } / January / 1;
constexpr std::int64_t kSecondsPerDay = 86400;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads minDigits..maxDigits decimal digits at `pos`.
bool number(std::string_view s, std::size_t& pos, int minDigits, int maxDigits, int& out)
{
    // Takes digits greedily, then refuses if another one follows: with a maximum of 2, "123" fails
    // rather than being read as 12. `pos` has moved even on failure, so callers give up then.
    int digits = 0;
    out = 0;
    while (pos < s.size() && digits < maxDigits && isDigit(s[pos])) {
        out = out * 10 + (s[pos] - '0');
        ++pos;
        ++digits;
    }
    return digits >= minDigits && (pos == s.size() || !isDigit(s[pos]));
}

bool expect(std::string_view s, std::size_t& pos, char c)
{
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

std::optional<TimeStamp> TimeStamp::parse(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);

    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!number(text, pos, 4, 4, y) || !expect(text, pos, '-') || !number(text, pos, 1, 2, mo)
        || !expect(text, pos, '-') || !number(text, pos, 1, 2, d))
        return std::nullopt;
    // The time of day is optional; a date alone means midnight.
    if (pos < text.size()) {
        if (!isBlank(text[pos]))
            return std::nullopt;
        while (pos < text.size() && isBlank(text[pos]))
            ++pos;
        if (!number(text, pos, 1, 2, h) || !expect(text, pos, ':') || !number(text, pos, 1, 2, mi))
            return std::nullopt;
        // Seconds may be left out, but a second colon must be followed by them: "9:05" passes,
        // "9:05:" does not.
        if (expect(text, pos, ':') && !number(text, pos, 1, 2, sec))
            return std::nullopt;
        if (pos != text.size())
            return std::nullopt;
    }

    // ok() refuses days the month does not have, such as 30 February.
    const year_month_day date { year { y }, month { unsigned(mo) }, day { unsigned(d) } };
    if (y < 1 || !date.ok() || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    const std::int64_t days = (sys_days { date } - kEpoch).count();
    // "0001-01-02 00:01" is one day and one minute after the epoch: 86400 + 60 = 86460.
    return TimeStamp { days * kSecondsPerDay + h * 3600 + mi * 60 + sec };
}

std::string TimeStamp::format() const
{
    // floor division, so that a time of day is never negative
    std::int64_t dayCount = seconds / kSecondsPerDay;
    std::int64_t rest = seconds % kSecondsPerDay;
    // C++ division rounds towards zero: for -1 second it gives day 0, rest -1, corrected here to
    // day -1, rest 86399, which is 23:59:59 of the day before the epoch.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --dayCount;
    }
    const year_month_day date { kEpoch + days { dayCount } };
    char buf[64];
    const int y = int(date.year()), mo = int(unsigned(date.month())), d = int(unsigned(date.day()));
    // Midnight is written as the date alone, which parse() reads back as the same time.
    if (rest == 0)
        std::snprintf(buf, sizeof buf, "%04d-%d-%d", y, mo, d);
    else
        std::snprintf(buf, sizeof buf, "%04d-%d-%d %d:%02d:%02d", y, mo, d, int(rest / 3600), int(rest / 60 % 60),
            int(rest % 60));
    return buf;
}

StampWalk::StampWalk(std::string_view text, Loader load, std::size_t firstPrefix)
    : m_text(text)
    , m_load(std::move(load))
    , m_prefix(std::max<std::size_t>(firstPrefix, 1))
{
}

bool StampWalk::next()
{
    for (;;) {
        // A section ends at the next header; the prefix's last one may go on past it.
        const std::size_t complete = whole() ? m_names.size() : (m_names.empty() ? 0 : m_names.size() - 1);
        // With three names in a partial prefix, the first two are handed out; the third waits for
        // a longer prefix, as its keys may be cut off.
        if (m_next < complete) {
            m_current = m_next++;
            return true;
        }
        if (whole())
            return false;
        grow();
    }
}

// The names before m_next came from complete sections: a longer prefix lists them alike, in the
// same places, and only adds names after them.
void StampWalk::grow()
{
    // The prefix at least doubles each time, up to the whole text: 1000 bytes with a first prefix
    // of 300 are parsed as 300, 600, then 1000. This keeps the repeated parsing from the start in
    // proportion to the text's length.
    const std::size_t want = m_started ? std::min(m_text.size(), std::max(m_parsed * 2, m_prefix)) : m_prefix;
    const std::size_t size = std::min(m_text.size(), want);
    if (m_load)
        m_load(size);
    m_ini = IniFile::parse(m_text.substr(0, size));
    m_names = m_ini.sections();
    m_parsed = size;
    m_started = true;
}

std::string StampWalk::value(std::string_view key, std::string_view def) const
{
    return m_ini.readString(name(), key, def);
}

} // namespace upd
