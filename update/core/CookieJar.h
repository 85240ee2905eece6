#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

// Cookies set by answers, kept in memory for the life of the process.
class CookieJar
{
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // `now` is the system clock unless given (tests move time on).
    explicit CookieJar(Clock now = {});

    // One "Set-Cookie" header value, from an answer to a request for host and path.
    void store(std::string_view setCookie, std::string_view host, std::string_view requestPath);
    // The "Cookie" header value for a request, empty when none applies.
    std::string headerFor(std::string_view host, std::string_view path) const;
    std::size_t size() const { return m_cookies.size(); }

    // Date forms seen in "Expires" (RFC 1123, RFC 850, asctime and their common variants).
    static std::optional<TimePoint> parseCookieDate(std::string_view text);

private:
    struct Cookie
    {
        std::string name, value, domain, path;
        bool hostOnly = true;
        std::optional<TimePoint> expires; // none: lives as long as the process
        std::uint64_t created = 0; // keeps the order of equal-path cookies stable
    };
    TimePoint now() const;
    void dropExpired();

    Clock m_now;
    std::uint64_t m_counter = 0;
    std::vector<Cookie> m_cookies;
};

} // namespace upd
