#include "CurlHttpClient.h"

#include "AsciiText.h"
#include "AutoRelease.h"
#include "Gbk.h"
#include "SocketProbe.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <curl/curl.h>

namespace upd {
namespace {

constexpr std::size_t maxHeaderLine = 16384;
constexpr long receiveBufferSize = 256 * 1024;
constexpr auto progressInterval = std::chrono::milliseconds(20);

using EasyHandle = AutoRelease<CURL, curl_easy_cleanup>;
using MultiHandle = AutoRelease<CURLM, curl_multi_cleanup>;
using HeaderList = AutoRelease<curl_slist, curl_slist_free_all>;

// Every option is checked: a refused one would leave the request unlike the one meant (through a
// proxy, with curl's own headers), so the request fails before anything is sent.
template <typename T> void setOption(CURL* easy, CURLoption option, const char* name, T value)
{
    const CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK)
        throw HttpError(std::string("libcurl refused ") + name + ": " + curl_easy_strerror(rc));
}
#define SET_OPTION(easy, option, value) setOption(easy, option, #option, value)

bool isAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Address
{
    std::string host; // as written; an IPv6 literal keeps its brackets
    unsigned port = 80;
    std::string requestTarget; // path and query, raw bytes
};

// "http://host[:port][/path][?query]". The target is kept byte for byte: GBK names are neither
// decoded nor percent-encoded, and "\" outside double-byte characters becomes "/".
Address parseAddress(const std::string& url)
{
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !ascii::equalsNoCase(std::string_view(url).substr(0, scheme.size()), scheme))
        throw HttpError("only http:// addresses are supported: " + gbk::toUtf8Lossy(url));
    const std::string rest = gbk::backslashesToSlashes(std::string_view(url).substr(scheme.size()));
    const std::size_t authorityEnd = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, authorityEnd);

    Address a;
    if (authorityEnd == std::string::npos)
        a.requestTarget = "/";
    else if (rest[authorityEnd] == '?')
        a.requestTarget = "/" + rest.substr(authorityEnd);
    else
        a.requestTarget = rest.substr(authorityEnd);
    // Control bytes would end the request line early and let the address write headers of its own.
    for (unsigned char c : a.requestTarget)
        if (c < 0x20 || c == 0x7F)
            throw HttpError("control character in address");

    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            throw HttpError("invalid host in address");
        for (char c : authority.substr(1, close - 1))
            if (!(isAlnum(c) || c == ':' || c == '.'))
                throw HttpError("invalid host in address");
        a.host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw HttpError("invalid host in address");
            portText = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        a.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
        // Names and IPv4 addresses only: user info ("@") or anything curl would read another way fails.
        if (a.host.empty())
            throw HttpError("no host in address");
        for (char c : a.host)
            if (!(isAlnum(c) || c == '-' || c == '.' || c == '_'))
                throw HttpError("invalid host in address");
    }
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            throw HttpError("invalid port in address");
        a.port = unsigned(std::stoul(portText));
        if (a.port == 0 || a.port > 65535)
            throw HttpError("invalid port in address");
    }
    return a;
}

class StringSink : public BodySink
{
public:
    bool write(const char* data, std::size_t size) override
    {
        body.append(data, size);
        return true;
    }
    std::string error() const override { return "cannot store the answer"; }
    std::string body;
};

// What one request learns from curl's callbacks.
struct Exchange
{
    CookieJar* jar = nullptr;
    std::string host, path;
    BodySink* sink = nullptr;
    int status = 0;
    std::string statusLine;
    bool location = false;
    // curl also finishes an answer whose header block the server cut off.
    bool headerEnded = false;
    bool inHeaderBlock = false;
    std::string error; // why a callback stopped the transfer
    bool writeFailed = false; // the sink could not store the body
    std::uint64_t rangeFrom = 0; // the rest of the body asked for from there on; 0: all of it
    std::string contentRange; // of the final answer
    bool rangeRefused = false; // a partial answer that is not the rest asked for

    bool accepted() const { return status >= 200 && status <= 299 && !location && headerEnded; }
};

// The code of a status line "HTTP/d.d SP ddd [reason]", or -1 when the line is not one. curl reads
// a line that merely starts with "HTTP/" as "200 OK"; we take no such answer for a success.
int statusCode(std::string_view line)
{
    if (line.size() < 9 || !ascii::equalsNoCase(line.substr(0, 5), "HTTP/") || !ascii::isDigit(line[5])
        || line[6] != '.' || !ascii::isDigit(line[7]) || line[8] != ' ')
        return -1;
    std::size_t at = line.find_first_not_of(" \t", 8);
    if (at == std::string_view::npos || line.size() < at + 3)
        return -1;
    int code = 0;
    for (char c : line.substr(at, 3)) {
        if (!ascii::isDigit(c))
            return -1;
        code = code * 10 + (c - '0');
    }
    if (code < 100 || (line.size() > at + 3 && ascii::isDigit(line[at + 3])))
        return -1;
    return code;
}

// "bytes N-M/T" that carries the body from `from` to its end.
bool isRestFrom(std::string_view range, std::uint64_t from)
{
    constexpr std::string_view unit = "bytes ";
    if (range.size() <= unit.size() || !ascii::equalsNoCase(range.substr(0, unit.size()), unit))
        return false;
    range.remove_prefix(unit.size());
    const std::size_t dash = range.find('-'), slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    std::uint64_t n[3];
    const std::string_view parts[3]
        = { range.substr(0, dash), range.substr(dash + 1, slash - dash - 1), range.substr(slash + 1) };
    for (int i = 0; i < 3; ++i) {
        if (parts[i].empty() || parts[i].size() > 19)
            return false;
        n[i] = 0;
        for (char c : parts[i]) {
            if (!ascii::isDigit(c))
                return false;
            n[i] = n[i] * 10 + std::uint64_t(c - '0');
        }
    }
    return n[0] == from && n[1] >= n[0] && n[2] == n[1] + 1;
}

// At the end of an accepted answer's header block, when the rest of a body was asked for: a 206
// with the range asked appends, a 200 starts again from zero, anything else is refused.
bool startBody(Exchange& ex)
{
    std::uint64_t at = 0;
    if (ex.status == 206) {
        if (!isRestFrom(ex.contentRange, ex.rangeFrom)) {
            ex.rangeRefused = true;
            ex.error = "the answer's range \"" + gbk::toUtf8Lossy(ex.contentRange) + "\" is not the rest from byte "
                + std::to_string(ex.rangeFrom);
            return false;
        }
        at = ex.rangeFrom;
    } else if (ex.status != 200) {
        ex.rangeRefused = true;
        ex.error = "answer to a range request: " + gbk::toUtf8Lossy(ex.statusLine);
        return false;
    }
    if (!ex.sink->restartAt(at)) {
        ex.writeFailed = true;
        ex.error = ex.sink->error();
        return false;
    }
    return true;
}

// Status and header lines of every answer, interim ones included; trailers come here too.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    try {
        std::string_view line(data, length);
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() > maxHeaderLine) {
            ex.error = "answer has a header line longer than " + std::to_string(maxHeaderLine) + " bytes";
            return 0;
        }
        // The first line of an answer is its status line (curl reads "HTTP/" in any letter case);
        // after a final answer's block, lines are trailers.
        const bool interimOrNone = ex.status == 0 || (ex.status >= 100 && ex.status <= 199);
        const bool looksLikeStatus = line.size() >= 5 && ascii::equalsNoCase(line.substr(0, 5), "HTTP/");
        if (ex.inHeaderBlock && looksLikeStatus) {
            // Inside a header block a status line cannot start a new answer; curl would take it
            // for one and so turn, say, a redirect into a success.
            ex.error = "answer has a status line among its header lines";
            return 0;
        }
        if (!ex.inHeaderBlock && (interimOrNone || looksLikeStatus)) {
            // A new answer (after an interim 100 the final one follows): forget the previous one.
            ex.inHeaderBlock = true;
            ex.statusLine = std::string(line);
            ex.location = false;
            ex.headerEnded = false;
            ex.contentRange.clear();
            ex.status = statusCode(line);
            if (ex.status < 0) {
                ex.error = "answer has a malformed status line: " + gbk::toUtf8Lossy(line.substr(0, 80));
                return 0;
            }
            return length;
        }
        // As for curl, a line that starts with CR ends the block too.
        if (line.empty() || line.front() == '\r') {
            ex.headerEnded = true;
            ex.inHeaderBlock = false;
            if (ex.rangeFrom > 0 && ex.accepted() && !startBody(ex))
                return 0;
            return length;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = ascii::trimBlanks(line.substr(colon + 1));
        if (ascii::equalsNoCase(name, "Location"))
            ex.location = true;
        else if (ascii::equalsNoCase(name, "Content-Range"))
            ex.contentRange = std::string(value);
        else if (ascii::equalsNoCase(name, "Set-Cookie"))
            ex.jar->store(value, ex.host, ex.path);
        return length;
    } catch (const std::exception& e) {
        ex.error = e.what();
        return 0;
    }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    // The body of a refused answer is read and dropped, so a kept connection stays in step.
    if (!ex.accepted())
        return length;
    try {
        if (ex.sink->write(data, length))
            return length;
        ex.writeFailed = true;
        ex.error = ex.sink->error();
    } catch (const std::exception& e) {
        ex.error = e.what();
    }
    return 0;
}

void initCurlOnce()
{
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw HttpError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
}

} // namespace

struct CurlHttpClient::Impl
{
    MultiHandle multi;
    EasyHandle easy;
    CookieJar jar;
    std::string origin; // "host:port" of the connection curl may be keeping
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool busy = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Dropping both handles closes every connection curl kept; the cookies stay in our jar.
    void reset()
    {
        easy.reset();
        multi.reset();
        socket = CURL_SOCKET_BAD;
        origin.clear();
        multi.reset(curl_multi_init());
        easy.reset(curl_easy_init());
        if (!multi || !easy)
            throw HttpError("cannot create a libcurl handle");
        const CURLMcode rc = curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
        if (rc != CURLM_OK)
            throw HttpError("libcurl refused CURLMOPT_MAXCONNECTS (code " + std::to_string(int(rc)) + ")");
    }

    // Runs one GET to its end; the body of an accepted answer goes to `sink`.
    void fetch(const std::string& url, BodySink& sink, const std::function<bool()>& progress);

private:
    void keepOrDropConnection(const std::string& wanted);
    void setRequest(const std::string& curlUrl, const Address& address, curl_slist* headers, Exchange& ex);
    CURLcode transfer(const std::function<bool()>& progress);
    void throwUnlessAccepted(CURLcode result, const Exchange& ex);
};

CurlHttpClient::CurlHttpClient()
    : d(std::make_unique<Impl>())
{
    initCurlOnce();
    d->reset();
}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::disconnect()
{
    if (d->busy)
        return;
    d->reset();
}

bool CurlHttpClient::connected()
{
    if (d->busy)
        return true;
    if (d->socket == CURL_SOCKET_BAD)
        return false;
    const bool open = net::idleSocketOpen(d->socket);
    if (!open)
        d->reset(); // the peer is gone: drop our end too
    return open;
}

namespace {

struct BusyGuard
{
    bool& busy;
    explicit BusyGuard(bool& b)
        : busy(b)
    {
        if (busy)
            throw HttpError("a request is already running");
        busy = true;
    }
    ~BusyGuard() { busy = false; }
};

struct MultiMembership
{
    CURLM* multi;
    CURL* easy;
    MultiMembership(CURLM* m, CURL* e)
        : multi(m)
        , easy(e)
    {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            throw HttpError("cannot start the request");
    }
    ~MultiMembership() { curl_multi_remove_handle(multi, easy); }
};

} // namespace

namespace {

// The request's header lines in the order the original client sends them. An empty "Host:" stops
// curl's own; from there on the list alone sets the order.
HeaderList requestHeaders(const Address& address, const std::string& cookie, std::uint64_t rangeFrom)
{
    HeaderList headers;
    auto append = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next)
            throw HttpError("out of memory");
        headers.release();
        headers.reset(next);
    };
    std::string hostHeader = "Host: " + address.host;
    if (address.port != 80)
        hostHeader += ":" + std::to_string(address.port);
    append("Host:");
    append("Content-Type: text/html");
    append(hostHeader);
    append("Accept: text/html, */*");
    append("User-Agent: Mozilla/3.0 (compatible; Indy Library)");
    if (rangeFrom > 0)
        append("Range: bytes=" + std::to_string(rangeFrom) + "-");
    if (!cookie.empty())
        append("Cookie: " + cookie);
    return headers;
}

} // namespace

// One connection only: the old one goes before another host is dialled. A kept connection with
// bytes waiting before anything was asked is out of step (the server sent more than it announced;
// curl reads no further than the length), and its next answer would be those bytes.
void CurlHttpClient::Impl::keepOrDropConnection(const std::string& wanted)
{
    if (wanted != origin || (socket != CURL_SOCKET_BAD && net::inputWaiting(socket))) {
        reset();
        origin = wanted;
    }
}

void CurlHttpClient::Impl::setRequest(
    const std::string& curlUrl, const Address& address, curl_slist* headers, Exchange& ex)
{
    CURL* e = easy.get();
    errorBuffer[0] = '\0';
    SET_OPTION(e, CURLOPT_URL, curlUrl.c_str());
    SET_OPTION(e, CURLOPT_REQUEST_TARGET, address.requestTarget.c_str());
    SET_OPTION(e, CURLOPT_PROTOCOLS_STR, "http");
    SET_OPTION(e, CURLOPT_HTTPGET, 1L);
    SET_OPTION(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    SET_OPTION(e, CURLOPT_HTTPHEADER, headers);
    SET_OPTION(e, CURLOPT_FOLLOWLOCATION, 0L);
    SET_OPTION(e, CURLOPT_PROXY, "");
    SET_OPTION(e, CURLOPT_NOPROXY, "*");
    SET_OPTION(e, CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(e, CURLOPT_MAXCONNECTS, 1L);
    SET_OPTION(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    SET_OPTION(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    // curl waits 300 s for a connection unless told otherwise; this is as close to "never" as it takes.
    SET_OPTION(e, CURLOPT_CONNECTTIMEOUT, long(INT_MAX / 1000));
    SET_OPTION(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
    SET_OPTION(e, CURLOPT_HEADERFUNCTION, &onHeader);
    SET_OPTION(e, CURLOPT_HEADERDATA, &ex);
    SET_OPTION(e, CURLOPT_WRITEFUNCTION, &onBody);
    SET_OPTION(e, CURLOPT_WRITEDATA, &ex);
    SET_OPTION(e, CURLOPT_ERRORBUFFER, errorBuffer);
}

// Drives the transfer to its end, asking `progress` at every interval; keeps the socket of a
// connection curl holds on to. Any throw drops both handles.
CURLcode CurlHttpClient::Impl::transfer(const std::function<bool()>& progress)
{
    CURL* e = easy.get();
    CURLcode result = CURLE_OK;
    try {
        MultiMembership member(multi.get(), e);
        auto lastProgress = std::chrono::steady_clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
                throw HttpError("request failed inside libcurl");
            if (!running)
                break;
            // Wake at least every interval while waiting, so the caller's window keeps being painted.
            if (curl_multi_poll(multi.get(), nullptr, 0, int(progressInterval.count()), nullptr) != CURLM_OK)
                throw HttpError("request failed inside libcurl");
            const auto now = std::chrono::steady_clock::now();
            if (now - lastProgress >= progressInterval) {
                lastProgress = now;
                if (!progress())
                    throw HttpError("stopped while waiting for the server", HttpError::Kind::Aborted);
            }
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                result = msg->data.result;
        // Asked while the handle is still in the multi handle: curl finds the kept connection only then.
        curl_socket_t s = CURL_SOCKET_BAD;
        if (result == CURLE_OK && curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK)
            s = CURL_SOCKET_BAD;
        socket = s;
        // The header list and the error buffer live only as long as this request.
        SET_OPTION(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        SET_OPTION(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    } catch (...) {
        reset();
        throw;
    }
    return result;
}

void CurlHttpClient::Impl::throwUnlessAccepted(CURLcode result, const Exchange& ex)
{
    if (result != CURLE_OK) {
        std::string why = !ex.error.empty() ? ex.error
            : errorBuffer[0]                ? std::string(errorBuffer)
                                            : std::string(curl_easy_strerror(result));
        reset(); // an aborted transfer leaves nothing worth keeping
        throw HttpError(why,
            ex.writeFailed        ? HttpError::Kind::Write
                : ex.rangeRefused ? HttpError::Kind::Refused
                                  : HttpError::Kind::Connection);
    }
    if (!ex.accepted()) {
        if (ex.location)
            throw HttpError("redirect not followed: " + gbk::toUtf8Lossy(ex.statusLine), HttpError::Kind::Refused);
        throw HttpError("request refused: " + gbk::toUtf8Lossy(ex.statusLine), HttpError::Kind::Refused);
    }
}

void CurlHttpClient::Impl::fetch(const std::string& url, BodySink& sink, const std::function<bool()>& progress)
{
    const Address address = parseAddress(url);
    BusyGuard guard(busy);
    const std::string wanted = address.host + ":" + std::to_string(address.port);
    keepOrDropConnection(wanted);

    Exchange ex;
    ex.jar = &jar;
    ex.host = address.host;
    ex.path = address.requestTarget.substr(0, address.requestTarget.find('?'));
    ex.sink = &sink;
    ex.rangeFrom = sink.resumeFrom();
    const HeaderList headers = requestHeaders(address, jar.headerFor(address.host, ex.path), ex.rangeFrom);
    const std::string curlUrl = "http://" + wanted + "/";
    try {
        setRequest(curlUrl, address, headers.get(), ex);
    } catch (...) {
        reset(); // the easy handle must not keep options that point into this call
        throw;
    }
    throwUnlessAccepted(transfer(progress), ex);
}

std::string CurlHttpClient::get(const std::string& url)
{
    StringSink sink;
    d->fetch(url, sink, [this] { return progress(); });
    return std::move(sink.body);
}

void CurlHttpClient::getInto(const std::string& url, BodySink& sink)
{
    d->fetch(url, sink, [this] { return progress(); });
}

} // namespace upd
