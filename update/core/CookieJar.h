#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace upd {

// Cookies set by answers, kept in memory for the life of the process.
class CookieJar
{
public:
    // One "Set-Cookie" header value, from an answer to a request for host and path.
    void store(std::string_view setCookie, std::string_view host, std::string_view requestPath);
    // The "Cookie" header value for a request, empty when none applies.
    std::string headerFor(std::string_view host, std::string_view path) const;
    std::size_t size() const { return m_cookies.size(); }

private:
    struct Cookie
    {
        std::string name, value, domain, path;
        bool hostOnly = true;
    };
    std::vector<Cookie> m_cookies;
};

} // namespace upd
