/*
 * Checks that a count of Unix seconds is shown with its UTC date, up to the last second of year
 * 9999, and that a count outside the range it can date is shown as "not a date".
 */
#include "UnixTime.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

TEST(UnixTimeText, ShowsTheUtcDateBesideTheSeconds)
{
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        { 0, "0 (1970-01-01 00:00:00 UTC)" },
        { 1700000000, "1700000000 (2023-11-14 22:13:20 UTC)" },
        { 951782400, "951782400 (2000-02-29 00:00:00 UTC)" },
        { 253402300799, "253402300799 (9999-12-31 23:59:59 UTC)" },
        // milliseconds by mistake, and what no clock reads
        { 1800001000000, "1800001000000 (not a date)" },
        { -1, "-1 (not a date)" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(upd::unixTimeText(seconds), text) << seconds;
}
