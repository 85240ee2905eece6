// CurlHttpClient against a server that answers every connection with the fuzz input and closes.
// Each input is fetched twice with one client: get(), then into a file sink over an existing file.
#include "CurlHttpClient.h"
#include "FileSink.h"
#include "FuzzCheck.h"
#include "NativeFile.h"
#include "WholeFile.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldContent = "the copy from an earlier run\n";
// Counted without the line's LF and the CR before it; expect() wants an answer with a longer line
// refused.
constexpr std::size_t kMaxHeaderLine = 16384;

// Guards `answer`, which the server thread reads while the fuzz thread replaces it per input;
// `baseUrl` and `folder` are set once, before the first input.
std::mutex answerMutex;
std::string answer;
std::string baseUrl;
fs::path folder;

void serve(int connection)
{
    const upd::UniqueFd c(connection);
    // Connections are served one after another, so a client that stalled without this limit would
    // hold up all later ones.
    const timeval limit { 5, 0 };
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Read the whole request first: closing with unread bytes would reset the connection.
    std::string request;
    char buf[4096];
    // Searches all that has arrived, since the blank line may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, std::size_t(n));
    }
    // Copied under the lock and sent without it, so a slow client does not block the next input
    // from being set.
    std::string reply;
    {
        const std::lock_guard lock(answerMutex);
        reply = answer;
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
        // The client may hang up early on an answer it refuses; without MSG_NOSIGNAL the SIGPIPE
        // would end the process. A send may also take only part, hence the loop.
        const ssize_t n = ::send(c.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += std::size_t(n);
    }
    ::shutdown(c.get(), SHUT_WR);
}

void startServer()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() then reports for `baseUrl`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    baseUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // The socket already listens here, so a request made before the thread first runs waits in the
    // queue. The thread runs until the process ends.
    std::thread([s] {
        for (;;) {
            const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                serve(c);
        }
    }).detach();
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// What the client may make of an answer, read from the raw bytes independently of curl.
struct Expectation
{
    bool mayAccept = false;
    std::optional<std::string> body; // known only for plain answers (no transfer coding)
};

// Reads one header block per turn of the outer loop. Each early return before `mayAccept` is set
// means the client must refuse the answer; true only permits it to accept, and `body` is filled
// only where the exact bytes are known.
Expectation expect(std::string_view raw)
{
    Expectation e;
    std::size_t pos = 0;
    // A last line without LF is no line, and `pos` then stays. "HTTP/1.1 200 OK\r\n" gives 15
    // characters and moves `pos` by 17.
    auto nextLine = [&](std::string_view& line) {
        const std::size_t nl = raw.find('\n', pos);
        if (nl == std::string_view::npos)
            return false;
        line = raw.substr(pos, nl - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        pos = nl + 1;
        return true;
    };
    for (;;) {
        std::string_view status;
        if (!nextLine(status) || status.size() > kMaxHeaderLine)
            return e;
        // Only "HTTP/d.d", a blank, then three digits not followed by a fourth is a status line;
        // curl's reading of anything else that starts with "HTTP/" as "200" is not trusted.
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        // The length test comes first, as the indexes up to 8 rely on it.
        if (status.size() < 9 || !equalsNoCase(status.substr(0, 5), "HTTP/") || !digit(status[5]) || status[6] != '.'
            || !digit(status[7]) || status[8] != ' ')
            return e;
        std::size_t at = 8;
        while (at < status.size() && (status[at] == ' ' || status[at] == '\t'))
            ++at;
        // "HTTP/1.1 200" passes and "HTTP/1.1 2000" does not.
        if (status.size() < at + 3 || !digit(status[at]) || !digit(status[at + 1]) || !digit(status[at + 2])
            || (status.size() > at + 3 && digit(status[at + 3])))
            return e;
        const int code = (status[at] - '0') * 100 + (status[at + 1] - '0') * 10 + (status[at + 2] - '0');
        bool location = false, transferCoding = false;
        int lengths = 0;
        std::optional<std::size_t> length;
        std::string_view line;
        for (;;) {
            if (!nextLine(line) || line.size() > kMaxHeaderLine)
                return e; // the header block never ends, or a line is too long
            if (line.empty() || line.front() == '\r')
                break; // curl, too, ends a header block at a line that starts with CR
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
            if (equalsNoCase(name, "Location"))
                location = true;
            else if (equalsNoCase(name, "Transfer-Encoding"))
                transferCoding = true;
            else if (equalsNoCase(name, "Content-Length")) {
                ++lengths;
                // At most nine digits, so stoul cannot overflow. Any other value, such as "12a",
                // is counted in `lengths` but leaves `length` unset, and the body is then not
                // predicted.
                if (!value.empty() && value.size() < 10 && value.find_first_not_of("0123456789") == std::string::npos)
                    length = std::stoul(std::string(value));
            }
        }
        if (code >= 100 && code <= 199)
            continue; // an interim answer; the final one follows
        // A Location header rules out even a 2xx answer.
        if (code < 200 || code > 299 || location)
            return e;
        e.mayAccept = true;
        // Accepting is allowed here, but the body is left open, so only the two fetches can be
        // compared with each other.
        if (transferCoding || code == 204 || lengths > 1 || (lengths == 1 && !length))
            return e;
        // Without a length the body runs to the close. With Content-Length 5, eight remaining
        // bytes give the first five, while three make the answer cut short.
        const std::string_view rest = raw.substr(pos);
        if (!length)
            e.body = std::string(rest);
        else if (*length <= rest.size())
            e.body = std::string(rest.substr(0, *length));
        else
            e.mayAccept = false; // cut short
        return e;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // mkdtemp() writes the final name over the X's, so it needs a buffer of its own to change.
    std::string templ = (fs::temp_directory_path() / "fuzz_http.XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        std::abort();
    folder = templ;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    {
        // Must be set before the first request, since the server copies it anew for each
        // connection.
        const std::lock_guard lock(answerMutex);
        answer.assign(reinterpret_cast<const char*>(data), size);
    }
    const Expectation expected = expect(fuzz::bytes(data, size));
    upd::CurlHttpClient client;

    std::optional<std::string> body;
    try {
        body = client.get(baseUrl + "/x");
    } catch (const upd::HttpError&) {
    }
    // A refusal is never a failure here; only accepting what must be refused, or a wrong body, is.
    if (body) {
        FUZZ_CHECK(expected.mayAccept);
        if (expected.body)
            FUZZ_CHECK(*body == *expected.body);
    }

    const fs::path target = folder / "target.bin";
    // The temporary stream closes at the end of this statement, so the old content is in the file
    // before the sink opens. It also replaces what the previous input saved.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << kOldContent;
    bool saved = false;
    try {
        // The handle and the sink end with this block, so the checks below see the folder after
        // the sink is gone, committed or not.
        const upd::UniqueFd dir = upd::native::openFolderPath(folder);
        upd::FileSink sink(dir.get(), "target.bin");
        client.getInto(baseUrl + "/x", sink);
        sink.commit();
        saved = true;
    } catch (const upd::HttpError&) {
    } catch (const upd::FileError&) {
    }
    // An unreadable target counts as empty, which after a failed download breaks the check against
    // `kOldContent`.
    const std::string content = upd::readWholeFile(target).value_or("");
    if (saved) {
        FUZZ_CHECK(expected.mayAccept);
        if (expected.body)
            FUZZ_CHECK(content == *expected.body);
        // Holds even where the body is not predicted, as with a chunked answer: the same bytes
        // must give the same result twice.
        if (body)
            FUZZ_CHECK(content == *body);
    } else {
        FUZZ_CHECK(content == kOldContent);
    }
    // no temporary file left beside the target
    for (const auto& entry : fs::directory_iterator(folder))
        FUZZ_CHECK(entry.path().filename() == "target.bin");

    // Either result is fine here, as the server closes after each answer; only the state after
    // disconnect() is certain.
    client.connected();
    client.disconnect();
    FUZZ_CHECK(!client.connected());
    return 0;
}
