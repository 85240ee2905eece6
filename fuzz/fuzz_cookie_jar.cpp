// CookieJar fed with Set-Cookie values (one per input line) from a few hosts and paths, then asked
// for the Cookie header of each. Every stored name is tagged with its line, so a cookie in a header
// can be traced back to the answer that set it.
#include "CookieJar.h"
#include "FuzzCheck.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::string_view, 5> kHosts
    = { "a.example", "sub.a.example", "b.example", "127.0.0.1", "A.Example" };
constexpr std::array<std::string_view, 3> kPaths = { "/", "/dir/file.htm", "/dir2/sub/x.htm?q=1" };

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool isAddress(std::string_view host)
{
    return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// RFC 6265 domain matching, for the hosts above.
bool domainMatch(std::string_view host, std::string_view domain)
{
    return host == domain
        || (!isAddress(host) && host.size() > domain.size() && host.ends_with(domain)
            && host[host.size() - domain.size() - 1] == '.');
}

struct Line
{
    std::string setCookie;
    std::string host; // lower case
    std::vector<std::string> domains; // every Domain attribute, lower case, leading "." dropped
    bool secure = false;
};

Line describe(std::string setCookie, std::string_view host)
{
    Line l;
    l.host = toLower(host);
    std::string_view rest(setCookie);
    std::size_t semi = rest.find(';');
    while (semi != std::string_view::npos) {
        rest.remove_prefix(semi + 1);
        semi = rest.find(';');
        const std::string_view attr = rest.substr(0, semi);
        const std::size_t eq = attr.find('=');
        const std::string key = toLower(trim(attr.substr(0, eq)));
        if (key == "secure")
            l.secure = true;
        if (key == "domain" && eq != std::string_view::npos) {
            std::string_view d = trim(attr.substr(eq + 1));
            if (d.starts_with('.'))
                d.remove_prefix(1);
            l.domains.push_back(toLower(d));
        }
    }
    l.setCookie = std::move(setCookie);
    return l;
}

// Whether the cookie of `line` may travel to `host`: its own host, or a host that shares a Domain
// attribute with it.
bool maySendTo(const Line& line, std::string_view host)
{
    if (host == line.host)
        return true;
    for (const std::string& d : line.domains)
        if (!d.empty() && domainMatch(line.host, d) && domainMatch(host, d))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string_view input = fuzz::bytes(data, size);
    // A clock that stands still, so expiry depends on the input alone.
    const auto start = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
    upd::CookieJar jar([start] { return upd::CookieJar::TimePoint(start); });

    std::vector<Line> lines;
    while (!input.empty() && lines.size() < 64) {
        const std::size_t nl = input.find('\n');
        const std::string_view value = input.substr(0, nl);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
        const std::size_t i = lines.size();
        const std::string_view host = kHosts[i % kHosts.size()];
        const std::string_view path = kPaths[i / kHosts.size() % kPaths.size()];
        // "c<i>x" in front of the name tags the cookie with its line.
        lines.push_back(describe("c" + std::to_string(i) + "x" + std::string(value), host));
        jar.store(lines.back().setCookie, host, path);
    }

    for (const std::string_view host : kHosts) {
        for (const std::string_view path : kPaths) {
            const std::string header = jar.headerFor(host, path);
            FUZZ_CHECK(header.find('\r') == std::string::npos && header.find('\n') == std::string::npos);
            FUZZ_CHECK(header.find('\0') == std::string::npos);
            // "name=value" pairs joined by "; "; neither part can hold a ";".
            std::string_view rest(header);
            while (!rest.empty()) {
                const std::size_t semi = rest.find(';');
                const std::string_view pair = rest.substr(0, semi);
                rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
                if (semi != std::string_view::npos) {
                    FUZZ_CHECK(rest.starts_with(' ') && rest.size() > 1);
                    rest.remove_prefix(1);
                }
                FUZZ_CHECK(pair.starts_with('c'));
                const std::size_t x = pair.find('x');
                FUZZ_CHECK(x != std::string_view::npos && x > 1);
                const std::size_t origin = std::stoul(std::string(pair.substr(1, x - 1)));
                FUZZ_CHECK(origin < lines.size());
                const Line& line = lines[origin];
                FUZZ_CHECK(!line.secure); // never sent: there is no secure transport
                FUZZ_CHECK(maySendTo(line, toLower(host)));
            }
        }
    }
    return 0;
}
