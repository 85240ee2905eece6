#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upd {

// A point in time from the update files: "Y-M-D" with an optional "H:MM" or "H:MM:SS".
// Held as seconds since 0001-01-01 00:00:00 (no time zone: stamps are local wall time).
struct TimeStamp
{
    std::int64_t seconds = 0;

    static std::optional<TimeStamp> parse(std::string_view text);
    // Short form: "Y-M-D H:MM:SS", or "Y-M-D" when the time of day is midnight.
    std::string format() const;

    auto operator<=>(const TimeStamp&) const = default;
};

inline constexpr std::string_view kDefaultStamp = "1900-1-1";

} // namespace upd
