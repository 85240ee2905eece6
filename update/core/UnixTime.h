#pragma once

#include <cstdint>
#include <string>

namespace upd {

// Unix seconds as a reader can check them: "1800000000 (2027-01-15 08:00:00 UTC)". Signed times
// are compared as seconds; the date beside them shows a time given in milliseconds, or in the
// wrong year, at a glance.
std::string unixTimeText(std::int64_t seconds);

} // namespace upd
