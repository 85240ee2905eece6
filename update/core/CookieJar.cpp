/*
 * Stores cookies from Set-Cookie header values and builds the Cookie header text for later
 * requests. Text passes through store(), which parses the pair and its attributes, settles domain,
 * path and expiry, and then adds, replaces or deletes an entry in the shared list m_cookies.
 * headerFor() reads that list, filtering by host, path and time and sorting the matches. Both take
 * the time from now(), so a clock given to the constructor governs expiry throughout. The free
 * functions at the top hold the matching and date-token rules and keep no state.
 */
#include "CookieJar.h"

#include "AsciiText.h"

#include <algorithm>
#include <array>
#include <limits>

namespace upd {
namespace {

bool isIpAddress(std::string_view host)
{
    if (host.find(':') != std::string_view::npos)
        return true; // IPv6
    // all_of is true for an empty range, so the empty host is ruled out first. The test is loose:
    // digits and dots in any arrangement count as an address.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return ascii::isDigit(c) || c == '.'; });
}

// RFC 6265 5.1.3: the host is the domain, or ends in "." + domain and is a name, not an address.
bool domainMatches(std::string_view host, std::string_view domain)
{
    // Compares bytes exactly, so both arguments must already be in lower case, as store() and
    // headerFor() see to.
    if (host == domain)
        return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.'
        && !isIpAddress(host);
}

// RFC 6265 5.1.4.
bool pathMatches(std::string_view requestPath, std::string_view cookiePath)
{
    if (!requestPath.starts_with(cookiePath))
        return false;
    // "/a" covers "/a" and "/a/b" but not "/ab". The last index is in range because a request path
    // that starts with the cookie path and differs in size must be longer.
    return requestPath.size() == cookiePath.size() || cookiePath.ends_with('/')
        || requestPath[cookiePath.size()] == '/';
}

// The folder of the request path, the path a cookie gets when it names none.
std::string defaultPath(std::string_view requestPath)
{
    // The query goes first, so that a slash inside it is not taken for a folder: "/a/b?x=/c" gives
    // "/a".
    requestPath = requestPath.substr(0, requestPath.find('?'));
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    const std::size_t slash = requestPath.rfind('/');
    if (slash == 0)
        return "/";
    return std::string(requestPath.substr(0, slash));
}

bool isDateDelimiter(unsigned char c)
{
    // The gap between 0x2F and 0x3B leaves out the digits and ":", so "08:49:37" stays one token
    // while "06-Nov-94" splits into three.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60)
        || (c >= 0x7B && c <= 0x7E);
}

// Leading digits of a token (between min and max of them, followed by nothing or a non-digit).
std::optional<int> leadingNumber(std::string_view token, std::size_t min, std::size_t max, std::size_t* used = nullptr)
{
    std::size_t n = 0;
    while (n < token.size() && ascii::isDigit(token[n]))
        ++n;
    // All leading digits are counted before the limit is applied, so "1994" with a maximum of 2
    // fails instead of reading as 19. That lets a year fall through the time and day attempts.
    if (n < min || n > max)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i)
        value = value * 10 + (token[i] - '0');
    if (used)
        *used = n;
    return value;
}

// hh:mm:ss, each part one or two digits, anything after the seconds ignored.
bool parseTime(std::string_view token, int& h, int& m, int& s)
{
    std::array<int, 3> parts {};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t used = 0;
        auto v = leadingNumber(token, 1, 2, &used);
        if (!v)
            return false;
        parts[i] = *v;
        token.remove_prefix(used);
        if (i < 2) {
            if (token.empty() || token.front() != ':')
                return false;
            token.remove_prefix(1);
        }
    }
    // The outputs are written only once all three parts have been read, so a failed token leaves
    // the caller's values alone.
    h = parts[0];
    m = parts[1];
    s = parts[2];
    return true;
}

} // namespace

CookieJar::CookieJar(Clock now)
    : m_now(std::move(now))
{
}

CookieJar::TimePoint CookieJar::now() const
{
    return m_now ? m_now() : std::chrono::system_clock::now();
}

// RFC 6265 5.1.1, which reads every date form servers are known to send.
std::optional<CookieJar::TimePoint> CookieJar::parseCookieDate(std::string_view text)
{
    static constexpr std::array<std::string_view, 12> months
        = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };
    std::optional<int> day, month, year;
    bool haveTime = false;
    int hour = 0, minute = 0, second = 0;

    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t end = i;
        while (end < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[end])))
            ++end;
        const std::string_view token = text.substr(i, end - i);
        i = end;
        if (token.empty())
            continue;
        // Each token goes to the first field still unset that accepts it. In "Sun, 06 Nov 1994
        // 08:49:37 GMT", "Sun" fits nothing, 06 becomes the day, Nov the month, 1994 the year, and
        // "GMT" is ignored because all fields are filled.
        if (!haveTime && parseTime(token, hour, minute, second)) {
            haveTime = true;
        } else if (!day && (day = leadingNumber(token, 1, 2))) {
        } else if (!month && token.size() >= 3) {
            const std::string prefix = ascii::toLower(token.substr(0, 3));
            for (std::size_t mi = 0; mi < months.size(); ++mi)
                if (prefix == months[mi])
                    month = int(mi) + 1;
            // A token that is no month name may still be a year standing before the month.
            if (!month && !year)
                year = leadingNumber(token, 2, 4);
        } else if (!year) {
            year = leadingNumber(token, 2, 4);
        }
    }
    if (!haveTime || !day || !month || !year)
        return std::nullopt;
    int y = *year;
    if (y >= 70 && y <= 99)
        y += 1900;
    else if (y >= 0 && y <= 69)
        y += 2000;
    if (y < 1601 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day ymd { std::chrono::year(y), std::chrono::month(unsigned(*month)),
        std::chrono::day(unsigned(*day)) };
    // Rejects days the month does not have, such as 30 February.
    if (!ymd.ok())
        return std::nullopt;
    // The clock counts nanoseconds, from 1677 to 2262; a date outside is as good as ever or never.
    const std::chrono::sys_days date(ymd);
    if (date <= std::chrono::ceil<std::chrono::days>(TimePoint::min()))
        return TimePoint::min();
    // Dates that pass lie at least a full day below the maximum, so adding the time of day cannot
    // overflow.
    if (date >= std::chrono::floor<std::chrono::days>(TimePoint::max()))
        return TimePoint::max();
    return TimePoint(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

void CookieJar::store(std::string_view setCookie, std::string_view host, std::string_view requestPath)
{
    // As RFC 6265bis has it, a control character other than a tab voids the whole header. Sent back, a CR,
    // LF or NUL would end or cut the request's header line.
    if (std::any_of(setCookie.begin(), setCookie.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && u != '\t') || u == 0x7F;
        }))
        return;
    std::size_t semi = setCookie.find(';');
    const std::string_view pair = setCookie.substr(0, semi);
    // Splits at the first "=", so a value may itself contain "=".
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
        return;
    Cookie cookie;
    cookie.name = std::string(ascii::trimBlanks(pair.substr(0, eq)));
    cookie.value = std::string(ascii::trimBlanks(pair.substr(eq + 1)));
    if (cookie.name.empty())
        return;

    std::optional<TimePoint> expires, maxAge;
    std::optional<std::string> domain, path;
    bool secure = false;
    while (semi != std::string_view::npos) {
        const std::size_t start = semi + 1;
        semi = setCookie.find(';', start);
        const std::string_view attr = setCookie.substr(start, semi == std::string_view::npos ? semi : semi - start);
        const std::size_t aeq = attr.find('=');
        const std::string_view key = ascii::trimBlanks(attr.substr(0, aeq));
        const std::string_view value
            = aeq == std::string_view::npos ? std::string_view {} : ascii::trimBlanks(attr.substr(aeq + 1));
        if (ascii::equalsNoCase(key, "expires")) {
            // An unreadable date is ignored and leaves any earlier Expires in force.
            if (auto t = parseCookieDate(value))
                expires = t;
        } else if (ascii::equalsNoCase(key, "max-age")) {
            const bool negative = value.starts_with('-');
            const std::string_view digits = negative ? value.substr(1) : value;
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii::isDigit))
                continue;
            if (negative || digits.find_first_not_of('0') == std::string_view::npos) {
                // Zero or negative means already expired; the earliest time makes the code below
                // delete a stored cookie of the same identity.
                maxAge = TimePoint::min();
            } else {
                // Anything beyond a century is as good as forever and keeps the sum in range.
                constexpr long long century = 100LL * 366 * 24 * 3600;
                long long seconds = 0;
                for (char c : digits) {
                    seconds = seconds * 10 + (c - '0');
                    // Capping inside the loop keeps the next multiplication by ten from
                    // overflowing, however many digits arrive.
                    if (seconds > century) {
                        seconds = century;
                        break;
                    }
                }
                maxAge = now() + std::chrono::seconds(seconds);
            }
        } else if (ascii::equalsNoCase(key, "domain")) {
            if (!value.empty()) {
                std::string_view d = value;
                if (d.front() == '.')
                    d.remove_prefix(1);
                domain = ascii::toLower(d);
            }
        } else if (ascii::equalsNoCase(key, "path")) {
            path = (value.empty() || value.front() != '/') ? defaultPath(requestPath) : std::string(value);
        } else if (ascii::equalsNoCase(key, "secure")) {
            secure = true;
        }
    }
    // This client never speaks a secure transport, so such a cookie could never be sent back.
    if (secure)
        return;

    const std::string lowerHost = ascii::toLower(host);
    // A Domain of just "." is empty by now and is treated as if none had been given.
    if (domain && !domain->empty()) {
        if (!domainMatches(lowerHost, *domain))
            return;
        cookie.domain = *domain;
        cookie.hostOnly = false;
    } else {
        cookie.domain = lowerHost;
        cookie.hostOnly = true;
    }
    cookie.path = path ? *path : defaultPath(requestPath);
    // Max-Age wins over Expires whatever their order in the header. With neither, the cookie has
    // no expiry and is never dropped for age.
    cookie.expires = maxAge ? maxAge : expires;

    // Done before the search, so a cookie that has lapsed is not found as "same" and its successor
    // gets a new place in the order.
    dropExpired();
    auto same = std::find_if(m_cookies.begin(), m_cookies.end(),
        [&](const Cookie& c) { return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path; });
    const bool expired = cookie.expires && *cookie.expires <= now();
    if (same != m_cookies.end()) {
        if (expired) {
            m_cookies.erase(same);
        } else {
            // A replacement keeps the old creation number, and with it its position among cookies
            // of equal path length in headerFor().
            cookie.created = same->created;
            *same = std::move(cookie);
        }
        return;
    }
    if (expired)
        return;
    cookie.created = m_counter++;
    m_cookies.push_back(std::move(cookie));
}

void CookieJar::dropExpired()
{
    const TimePoint t = now();
    std::erase_if(m_cookies, [t](const Cookie& c) { return c.expires && *c.expires <= t; });
}

std::string CookieJar::headerFor(std::string_view host, std::string_view path) const
{
    path = path.substr(0, path.find('?'));
    if (path.empty())
        path = "/";
    const std::string lowerHost = ascii::toLower(host);
    const TimePoint t = now();
    std::vector<const Cookie*> matching;
    for (const Cookie& c : m_cookies) {
        // This method is const and cannot purge, so it skips lapsed cookies itself. An expiry
        // equal to the current time counts as lapsed, as in store() and dropExpired().
        if (c.expires && *c.expires <= t)
            continue;
        const bool hostOk = c.hostOnly ? lowerHost == c.domain : domainMatches(lowerHost, c.domain);
        if (hostOk && pathMatches(path, c.path))
            matching.push_back(&c);
    }
    // RFC 6265 5.4: longer paths first, then the older cookie first.
    std::sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
        if (a->path.size() != b->path.size())
            return a->path.size() > b->path.size();
        return a->created < b->created;
    });
    std::string header;
    for (const Cookie* c : matching) {
        if (!header.empty())
            header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    return header;
}

} // namespace upd
