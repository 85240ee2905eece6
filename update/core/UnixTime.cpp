/*
 * Renders Unix seconds as the plain number followed by its UTC date, or by a remark when the
 * number is negative or past year 9999.
 */
#include "UnixTime.h"

#include <chrono>
#include <cstdio>

namespace upd {

std::string unixTimeText(std::int64_t seconds)
{
    using namespace std::chrono;
    std::string text = std::to_string(seconds);
    // Past year 9999 the date says nothing a reader could use.
    constexpr std::int64_t kLast = 253402300799; // 9999-12-31 23:59:59
    if (seconds < 0 || seconds > kLast)
        return text + " (not a date)";
    const sys_seconds t { std::chrono::seconds { seconds } };
    // Rounds down to midnight: 1800000000 becomes 1799971200 (day 20833), and the 28800 s left
    // over print as 08:00:00.
    const auto dayStart = floor<days>(t);
    const year_month_day date { dayStart };
    const hh_mm_ss time { t - dayStart };
    char buf[48];
    std::snprintf(buf, sizeof buf, " (%04d-%02u-%02u %02d:%02d:%02d UTC)", int(date.year()), unsigned(date.month()),
        unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return text + buf;
}

} // namespace upd
