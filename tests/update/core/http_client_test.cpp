/*
 * Drives CurlHttpClient against scripted local servers and checks both directions: the exact bytes
 * of the requests sent, and what the caller gets for each answer. A test first queues replies with
 * addConnection, one list for each connection the server is to accept, then makes its requests and
 * reads back what the server recorded. fetchToFile sends a body through a FileSink, to show that a
 * failure leaves the old file and no temporary one. The client keeps its connection and cookies
 * from one request to the next, so the order of calls within a test matters.
 */
#include "CurlHttpClient.h"
#include "FileSink.h"
#include "NativeFile.h"
#include "support/Environment.h"
#include "support/FileSizeLimit.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using upd::CurlHttpClient;
using upd::HttpError;
using Reply = ScriptedHttpServer::Reply;
using namespace std::string_literals;

namespace {

const std::string fixedHeaders = "Content-Type: text/html\r\n";

// Builds the whole request text for comparison by equality, so an extra header, another order or
// different letter case fails the test. Range comes after the fixed lines and Cookie comes last;
// an empty argument leaves its line out.
std::string expectedRequest(
    const std::string& target, const std::string& host, const std::string& cookie = {}, const std::string& range = {})
{
    std::string r = "GET " + target + " HTTP/1.1\r\n" + fixedHeaders + "Host: " + host
        + "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!range.empty())
        r += "Range: " + range + "\r\n";
    if (!cookie.empty())
        r += "Cookie: " + cookie + "\r\n";
    return r + "\r\n";
}

// Files in a folder, to show that no temporary file is left behind.
std::vector<std::string> listing(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// What the run does with a file it fetches: the body into a temporary file beside `leaf` in
// `dir`, renamed over it only once the answer is whole and accepted.
void fetchToFile(upd::HttpClient& client, const std::string& url, const TempDir& dir, const std::string& leaf,
    const upd::FileDigest* expected = nullptr)
{
    // Declared before the sink so that it is destroyed after it: the sink is given the raw handle
    // and has to find it open for its whole life.
    const upd::UniqueFd folder = upd::native::openFolderPath(dir.path());
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(folder);
    upd::FileSink sink(folder.get(), leaf, expected);
    // A failed request throws here, so commit() is skipped and the old file stays in place.
    client.getInto(url, sink);
    sink.commit();
}

// Polls for up to about two seconds (200 times 10 ms), since a close by the server takes a moment
// to reach the client.
bool eventuallyDisconnected(CurlHttpClient& client)
{
    for (int i = 0; i < 200; ++i) {
        if (!client.connected())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each test gets a fresh server, client and folder. Members are destroyed in reverse order, so the
// client goes before the server it may still be connected to.
class HttpClientTest : public ::testing::Test
{
protected:
    ScriptedHttpServer server;
    CurlHttpClient client;
    TempDir dir;
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(HttpClientTest, SendsExactlyTheFixedHeadersInOrder)
{
    server.addConnection({ { ScriptedHttpServer::ok("list") } });
    // The scheme is accepted in capitals, and the escape %41 has to arrive as written and not as
    // "A".
    EXPECT_EQ(client.get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/up/melvora.htm?a=1&b=%41"), "list");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, expectedRequest("/up/melvora.htm?a=1&b=%41", hostPort()));
}

TEST_F(HttpClientTest, AddressWithoutPathAsksForTheRoot)
{
    // Two replies in one inner list are served on the same connection, one after the other.
    server.addConnection({ { ScriptedHttpServer::ok("a") }, { ScriptedHttpServer::ok("b") } });
    client.get("http://127.0.0.1:" + std::to_string(server.port()));
    // With a query but no path, a "/" has to be put in front of the "?".
    client.get("http://127.0.0.1:" + std::to_string(server.port()) + "?q");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, expectedRequest("/", hostPort()));
    EXPECT_EQ(requests[1].raw, expectedRequest("/?q", hostPort()));
}

TEST_F(HttpClientTest, GbkNameIsSentByteForByte)
{
    // "\xB1\x5C" is one GBK character whose trail byte is "\"; only the separators become "/".
    const std::string name = "sub\\\xB1\x5C\xCE\xC4\\\xD2\xF4 %20.txt";
    server.addConnection({ { ScriptedHttpServer::ok("x") } });
    // Three separators become "/": the one after "files" and the two inside the name. The space
    // goes out raw and "%20" stays as it is, so nothing is encoded or decoded on the way.
    client.get(server.url("/files\\") + name);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, expectedRequest("/files/sub/\xB1\x5C\xCE\xC4/\xD2\xF4 %20.txt", hostPort()));
}

TEST(HttpClientPort80, HostHeaderLeavesOutTheDefaultPort)
{
    std::unique_ptr<ScriptedHttpServer> server;
    // Only a server on port 80 can show the short Host header. Binding that port may need rights
    // or find it taken, and then the test is skipped.
    try {
        server = std::make_unique<ScriptedHttpServer>(80);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 80 is not free here";
    }
    server->addConnection({ { ScriptedHttpServer::ok("x") } });
    CurlHttpClient client;
    client.get("http://127.0.0.1/a");
    client.disconnect();
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].raw, expectedRequest("/a", "127.0.0.1"));
}

TEST_F(HttpClientTest, CookiesComeBackLastAsDomainAndPathAllow)
{
    server.addConnection({
        { ScriptedHttpServer::ok("1",
            "Set-Cookie: sid=abc\r\n"
            "set-cookie: theme=dark; Path=/\r\n"
            "Set-Cookie: other=x; Path=/other\r\n"
            "Set-Cookie: foreign=y; Domain=example.com\r\n") },
        { ScriptedHttpServer::ok("2") },
        { ScriptedHttpServer::ok("3") },
        { ScriptedHttpServer::ok("4") },
    });
    client.get(server.url("/app/login"));
    client.get(server.url("/app/data?x=1"));
    client.get(server.url("/elsewhere"));
    client.get(server.url("/other/x"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].raw, expectedRequest("/app/login", hostPort()));
    // "sid" has the default path "/app"; longer paths go first.
    EXPECT_EQ(requests[1].raw, expectedRequest("/app/data?x=1", hostPort(), "sid=abc; theme=dark"));
    // "sid" is left out because "/elsewhere" lies outside "/app", while "theme" with Path=/ goes
    // everywhere on this host.
    EXPECT_EQ(requests[2].raw, expectedRequest("/elsewhere", hostPort(), "theme=dark"));
    // "other" was kept for its own path; "foreign" was never kept.
    EXPECT_EQ(requests[3].raw, expectedRequest("/other/x", hostPort(), "other=x; theme=dark"));
}

// Holds "0123" from an earlier transfer and hears where each body starts.
class ResumingSink : public upd::BodySink
{
public:
    bool write(const char* data, std::size_t size) override
    {
        body.append(data, size);
        return true;
    }
    std::string error() const override { return "cannot store"; }
    // The length of "0123": the client has to ask for "bytes=4-".
    std::uint64_t resumeFrom() const override { return 4; }
    bool restartAt(std::uint64_t at) override
    {
        // Every call is recorded, so an empty list shows that the client refused the answer before
        // it offered a body. Position 0 drops the held bytes, and position 4 keeps them for the
        // rest to be appended.
        starts.push_back(at);
        if (at == 0)
            body.clear();
        return true;
    }
    std::string body = "0123";
    std::vector<std::uint64_t> starts;
};

// The rest is asked for after the fixed lines, before the cookie; only a 206 with that very range
// appends, a 200 starts again, and any other range fails the request as refused.
TEST_F(HttpClientTest, RestOfABodyIsAskedForAndTakenOnlyAsAsked)
{
    struct Case
    {
        const char* name;
        std::string answer;
        std::optional<std::string> body; // nullopt: refused
        std::vector<std::uint64_t> starts;
    };
    // Content-Range gives first byte, last byte and total. "4-7/8" starts where the sink stopped
    // and ends at the last byte, so "0123" and "4567" join up. "3-6/8" starts one byte early, and
    // "4-7/9" leaves byte 8 out.
    const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Range: ";
    const Case cases[] = {
        { "the rest", partial + "bytes 4-7/8\r\n\r\n4567", "01234567", { 4 } },
        { "the whole body", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n01234567", "01234567", { 0 } },
        { "another start", partial + "bytes 3-6/8\r\n\r\n3456", std::nullopt, {} },
        { "not to the end", partial + "bytes 4-7/9\r\n\r\n4567", std::nullopt, {} },
        { "no range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\n4567", std::nullopt, {} },
        { "416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", std::nullopt, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each row keep a refused answer from affecting the next one.
        // The first request only plants a cookie, so the second shows Range standing before
        // Cookie.
        ScriptedHttpServer one;
        one.addConnection({ { ScriptedHttpServer::ok("", "Set-Cookie: sid=abc; Path=/\r\n") }, { c.answer } });
        CurlHttpClient http;
        http.get(one.url("/f"));
        ResumingSink sink;
        if (c.body) {
            http.getInto(one.url("/f"), sink);
            EXPECT_EQ(sink.body, *c.body);
        } else {
            try {
                http.getInto(one.url("/f"), sink);
                ADD_FAILURE() << "taken";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.kind(), HttpError::Kind::Refused) << e.what();
            }
        }
        EXPECT_EQ(sink.starts, c.starts);
        const auto requests = one.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(
            requests[1].raw, expectedRequest("/f", "127.0.0.1:" + std::to_string(one.port()), "sid=abc", "bytes=4-"));
    }
}

TEST_F(HttpClientTest, CookiesOfOneHostAreNotSentToAnother)
{
    server.addConnection({ { ScriptedHttpServer::ok("1", "Set-Cookie: sid=abc; Path=/\r\n") } });
    server.addConnection({ { ScriptedHttpServer::ok("2") } });
    client.get(server.url("/a"));
    // The same server and port under another host name. Path=/ would allow the cookie, so the name
    // alone has to hold it back.
    client.get("http://localhost:" + std::to_string(server.port()) + "/a");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].raw, expectedRequest("/a", "localhost:" + std::to_string(server.port())));
}

TEST_F(HttpClientTest, KeepsOneConnectionForTheSameHost)
{
    server.addConnection({ { ScriptedHttpServer::ok("one") }, { ScriptedHttpServer::ok("two") } });
    // Creating the client dials nothing; the first request opens the connection.
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.get(server.url("/1")), "one");
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.get(server.url("/2")), "two");
    EXPECT_TRUE(client.connected());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Connections are numbered from 0 in the order the server accepted them, so two zeros mean the
    // second request reused the first connection.
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[1].connection, 0);
    EXPECT_EQ(server.connectionCount(), 1);

    client.disconnect();
    EXPECT_FALSE(client.connected());
    // Waits until the server sees the close, which shows that disconnect() ends the real
    // connection and not only the client's own record of it.
    EXPECT_TRUE(server.waitClosedByClient(0));
}

TEST_F(HttpClientTest, ClosesTheOldConnectionBeforeDiallingAnotherHostOrPort)
{
    ScriptedHttpServer second;
    server.addConnection({ { ScriptedHttpServer::ok("a") } });
    server.addConnection({ { ScriptedHttpServer::ok("b") } });
    second.addConnection({ { ScriptedHttpServer::ok("c") } });
    client.get(server.url("/a"));
    client.get("http://localhost:" + std::to_string(server.port()) + "/b");
    EXPECT_EQ(server.connectionCount(), 2);
    // When connection 1 was accepted, no earlier one was still open. The client therefore closes
    // first and dials second, and never holds two connections here.
    EXPECT_EQ(server.openEarlierAtAccept(1), 0);
    client.get(second.url("/c"));
    EXPECT_TRUE(server.waitClosedByClient(1));
    EXPECT_EQ(server.requests().back().raw, expectedRequest("/b", "localhost:" + std::to_string(server.port())));
    EXPECT_EQ(second.requests().at(0).raw, expectedRequest("/c", "127.0.0.1:" + std::to_string(second.port())));
}

TEST_F(HttpClientTest, ConnectionCloseInAnyCaseEndsTheConnection)
{
    server.addConnection({ { ScriptedHttpServer::ok("a", "Connection: CLOSE\r\n") } });
    server.addConnection({ { ScriptedHttpServer::ok("b") } });
    EXPECT_EQ(client.get(server.url("/a")), "a");
    // Checked at once, without polling: the header already tells the client that this connection
    // is finished.
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(server.waitClosedByClient(0));
    EXPECT_EQ(client.get(server.url("/b")), "b");
    EXPECT_EQ(server.requests().at(1).connection, 1);
}

TEST_F(HttpClientTest, NotConnectedOnceTheServerHasClosed)
{
    // The true makes the server close after its reply although no header announces it, so the
    // client has to notice the closed connection by itself.
    server.addConnection({ { ScriptedHttpServer::ok("a"), true } });
    server.addConnection({ { ScriptedHttpServer::ok("b") } });
    EXPECT_EQ(client.get(server.url("/a")), "a");
    ASSERT_TRUE(server.waitClosedByServer(0));
    EXPECT_TRUE(eventuallyDisconnected(client));
    // The next request has to dial again and not fail on the dead connection.
    EXPECT_EQ(client.get(server.url("/b")), "b");
    EXPECT_TRUE(client.connected());
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored)
{
    // A dead port: were any of them used, the request would fail.
    const char* names[] = { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" };
    for (const char* n : names)
        setEnv(n, "http://127.0.0.1:1");
    server.addConnection({ { ScriptedHttpServer::ok("direct") } });
    std::string body;
    // The variables belong to the whole process. Catching any exception here makes sure the loop
    // below removes them again, or later tests would run with them set.
    EXPECT_NO_THROW(body = client.get(server.url("/p")));
    for (const char* n : names)
        unsetEnv(n);
    EXPECT_EQ(body, "direct");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].raw, expectedRequest("/p", hostPort()));
}

// One canned answer; the same table runs through get() and into a file.
struct AnswerCase
{
    const char* name;
    std::string answer;
    bool succeeds;
    std::string body; // when it succeeds
};

// The length counts the prefix but not the line break. The prefix must not be longer than the
// length, or the unsigned subtraction would wrap.
std::string longLine(std::size_t length, const std::string& prefix)
{
    return prefix + std::string(length - prefix.size(), 'x');
}

// Header and status lines may have 16384 bytes, and one more fails the request. Chunk sizes are
// hexadecimal: "ChunkedCutShort" announces 16 bytes, sends 3 and closes. The gzip bytes need the s
// suffix, because their zero byte would end a plain literal. An interim 100 answer is passed over,
// and the answer after it decides.
const std::vector<AnswerCase> answerCases = {
    { "Ok", ScriptedHttpServer::ok("hello"), true, "hello" },
    { "Created", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nhi", true, "hi" },
    { "ContinueThenOk", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "abc" },
    { "NoContent", "HTTP/1.1 204 No Content\r\n\r\n", true, "" },
    { "Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok" },
    { "Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
        "hello world" },
    { "NoLengthUntilClose", "HTTP/1.1 200 OK\r\n\r\nrest of the stream", true, "rest of the stream" },
    { "EncodedBodyKeptAsIs", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00"s,
        true, "\x1f\x8b\x08\x00"s },
    { "HeaderLineAtLimit", ScriptedHttpServer::ok("z", longLine(16384, "X-Pad: ") + "\r\n"), true, "z" },
    { "HeaderLineOverLimit", ScriptedHttpServer::ok("z", longLine(16385, "X-Pad: ") + "\r\n"), false, "" },
    { "StatusLineOverLimit", longLine(16385, "HTTP/1.1 200 OK ") + "\r\nContent-Length: 1\r\n\r\nz", false, "" },
    { "Found", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", false, "" },
    { "StatusLineInsideRedirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        false, "" },
    { "ContinueEndedByCrLine", "HTTP/1.1 100 Continue\r\n\rz\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
        "ok" },
    { "MovedWithoutLocation", "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n", false, "" },
    { "NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, "" },
    { "OkWithLocation", ScriptedHttpServer::ok("x", "Location: /y\r\n"), false, "" },
    { "Unauthorized", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
        false, "" },
    { "NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, "" },
    { "ServerError", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, "" },
    { "CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false, "" },
    { "ChunkedCutShort", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false, "" },
    { "HeaderCutShort", "HTTP/1.1 200 OK\r\nContent-Type: text/html", false, "" },
    { "OnlyStatusLine", "HTTP/1.1 200 OK\r\n", false, "" },
    { "NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, "" },
    // curl takes any line that starts with "HTTP/" for "200 OK"; only a well-formed one counts.
    { "StatusLineLowerCase", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok" },
    { "StatusLineWithoutReason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", true, "ok" },
    { "StatusLineGarbledVersion", "HtTP/1.1\xff\xff v2 200 OK\r\nContent-Length: 2\r\n\r\nok"s, false, "" },
    { "StatusLineFourDigits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", false, "" },
    { "StatusLineWithoutCode", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok", false, "" },
};

// Runs each answer twice: the bool selects fetchToFile or get(), so both ways of receiving a body
// have to agree on what counts as success.
class AnswerTest : public ::testing::TestWithParam<std::tuple<AnswerCase, bool>>
{
protected:
    ScriptedHttpServer server;
    CurlHttpClient client;
    TempDir dir;
};

TEST_P(AnswerTest, OnlyAFinalSuccessWithoutLocationIsAccepted)
{
    const auto& [c, toFile] = GetParam();
    // The server closes after answering, so a body without a length ends.
    server.addConnection({ { c.answer, true } });
    const std::string old = "old copy\n";
    // The old copy is written for both ways, which lets the folder check at the end be the same
    // for them.
    dir.write("melvora.exe", old);
    try {
        if (toFile) {
            fetchToFile(client, server.url("/melvora.exe"), dir, "melvora.exe");
            EXPECT_TRUE(c.succeeds);
            EXPECT_EQ(dir.read("melvora.exe"), c.body);
        } else {
            const std::string body = client.get(server.url("/melvora.exe"));
            EXPECT_TRUE(c.succeeds);
            EXPECT_EQ(body, c.body);
        }
    } catch (const HttpError& e) {
        // A refused answer has to arrive as HttpError. Any other exception type is not caught here
        // and fails the test.
        EXPECT_FALSE(c.succeeds) << e.what();
        EXPECT_EQ(dir.read("melvora.exe"), old);
    }
    EXPECT_EQ(listing(dir.path()), std::vector<std::string> { "melvora.exe" });
    // No redirect followed and no credentials offered: one request, one connection.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.connectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest, ::testing::Combine(::testing::ValuesIn(answerCases), ::testing::Bool()), [](const auto& info) {
        // The suffix keeps the names unique, since each answer appears once for each value of the
        // bool.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_ToFile" : "_ToMemory");
    });

// The 404 has a body of 9 bytes. The client has to read past it to keep the connection, or those
// bytes would be taken for the start of the next answer.
TEST_F(HttpClientTest, KeepsTheConnectionAfterARefusedAnswer)
{
    server.addConnection(
        { { "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found" }, { ScriptedHttpServer::ok("found") } });
    EXPECT_THROW(client.get(server.url("/missing")), HttpError);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.get(server.url("/there")), "found");
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(HttpClientTest, RefusesAddressesItCannotServeWithoutDialling)
{
    const std::string port = std::to_string(server.port());
    // The rows cover other schemes, a missing scheme or host, a user name in the address, a port
    // above 65535 or with a letter in it, and line breaks. A line break let through would end the
    // request line early and add a header of the caller's making.
    const std::vector<std::string> bad = {
        "https://127.0.0.1:" + port + "/",
        "HTTPS://127.0.0.1:" + port + "/",
        "ftp://127.0.0.1:" + port + "/",
        "127.0.0.1:" + port + "/",
        "http:/127.0.0.1/",
        "http:///x",
        "http://user:pw@127.0.0.1:" + port + "/",
        "http://127.0.0.1:99999/",
        "http://127.0.0.1:8x/",
        "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",
        "http://127.0.0.1:" + port + "/a\nb",
    };
    dir.write("f", "old");
    for (const auto& url : bad) {
        EXPECT_THROW(client.get(url), HttpError) << url;
        EXPECT_THROW(fetchToFile(client, url, dir, "f"), HttpError) << url;
    }
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string> { "f" });
    // Refusal has to come from looking at the address alone: not one of the attempts reached the
    // server.
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(HttpClientTest, ConnectionRefusedFails)
{
    std::uint16_t deadPort;
    {
        // A server that is created and destroyed at once yields a port that was free a moment ago,
        // where nothing should be listening any more.
        ScriptedHttpServer gone;
        deadPort = gone.port();
    }
    EXPECT_THROW(client.get("http://127.0.0.1:" + std::to_string(deadPort) + "/"), HttpError);
    EXPECT_FALSE(client.connected());
}

TEST_F(HttpClientTest, AFileFetchedReplacesTheTargetAndKeepsItsMode)
{
    // About 3 MiB plus an odd 17 bytes, so the body arrives in many pieces and does not end on a
    // round boundary.
    const std::string body(3 * 1024 * 1024 + 17, 'b');
    server.addConnection({ { ScriptedHttpServer::ok(body) }, { ScriptedHttpServer::ok("second") } });
    const auto target = dir.write("run.sh", "old");
    std::filesystem::permissions(target, std::filesystem::perms(0750));
    // The mode is read back because some systems ignore the call; there the check after the fetch
    // would prove nothing.
    if (std::filesystem::status(target).permissions() != std::filesystem::perms(0750))
        GTEST_SKIP() << "this system keeps no permission bits";
    fetchToFile(client, server.url("/run.sh"), dir, "run.sh");
    EXPECT_EQ(dir.read("run.sh"), body);
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));
    // A fresh file, and the next fetch holds its own bytes only.
    fetchToFile(client, server.url("/new.txt"), dir, "new.txt");
    EXPECT_EQ(dir.read("new.txt"), "second");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string> { "new.txt", "run.sh" }));
}

TEST_F(HttpClientTest, WriteFailureFailsAndLeavesTheOldCopy)
{
    server.addConnection({ { ScriptedHttpServer::ok(std::string(4 * 1024 * 1024, 'n')) } });
    // The failed write ends the first transfer in the middle of its body, so that connection
    // cannot be used again and the later request needs a second one.
    server.addConnection({ { ScriptedHttpServer::ok("after") } });
    dir.write("big.bin", "old");
    if (!FileSizeLimit::supported())
        GTEST_SKIP() << "this system has no per-process file-size limit to fail the write with";
    {
        // The limit of 64 KiB lies far below the 4 MiB body, so a write fails partway through. The
        // inner scope lifts the limit before the files are checked and the client is used again.
        FileSizeLimit limit(64 * 1024);
        EXPECT_THROW(fetchToFile(client, server.url("/big.bin"), dir, "big.bin"), HttpError);
    }
    EXPECT_EQ(dir.read("big.bin"), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string> { "big.bin" });
    // The aborted transfer did not leave the client in a bad state.
    EXPECT_EQ(client.get(server.url("/next")), "after");
}

TEST_F(HttpClientTest, ProgressIsReportedWhileAnAnswerIsAwaited)
{
    Reply slow { ScriptedHttpServer::ok("late") };
    slow.delay = std::chrono::milliseconds(400);
    server.addConnection({ slow });
    int calls = 0;
    // Returning true lets the request go on. The count of at least 5 leaves a wide margin below
    // the roughly 20 calls that fit into the 400 ms delay.
    client.setProgressHandler([&] {
        ++calls;
        return true;
    });
    EXPECT_EQ(client.get(server.url("/slow")), "late");
    // A call every 20 ms or so; once a second would give none here.
    EXPECT_GE(calls, 5);
}

TEST_F(HttpClientTest, AFailingProgressHandlerAbortsTheRequestCleanly)
{
    Reply slow { ScriptedHttpServer::ok("late") };
    slow.delay = std::chrono::milliseconds(200);
    server.addConnection({ slow });
    server.addConnection({ { ScriptedHttpServer::ok("next") } });
    bool nestedRefused = false;
    client.setProgressHandler([&]() -> bool {
        // Not before the request is out: the first call may come while it still connects.
        if (server.requests().empty())
            return true;
        try {
            // The handler runs inside a request, so a second request on the same client has to be
            // refused. It must not reach the server either: the count at the end is 2, for "/slow"
            // and "/again".
            client.get(server.url("/nested"));
        } catch (const HttpError&) {
            nestedRefused = true;
        }
        throw std::runtime_error("window closed");
    });
    dir.write("f", "old");
    // The handler's own exception has to come out of the request to the caller, with the transfer
    // ended and the temporary file removed on the way.
    EXPECT_THROW(fetchToFile(client, server.url("/slow"), dir, "f"), std::runtime_error);
    EXPECT_TRUE(nestedRefused);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string> { "f" });

    // The handler is removed first, or it would throw again during the next request.
    client.setProgressHandler({});
    EXPECT_EQ(client.get(server.url("/again")), "next");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].raw, expectedRequest("/again", hostPort()));
}

// The run tells the user why a file failed from the kind of the error.
TEST_F(HttpClientTest, ErrorsSayWhatFailed)
{
    // Gives an empty optional when the request succeeds, which equals no kind, so an unexpected
    // success fails the comparison as well.
    auto kindOf = [](const std::function<void()>& request) {
        try {
            request();
        } catch (const HttpError& e) {
            return std::optional<HttpError::Kind>(e.kind());
        }
        return std::optional<HttpError::Kind>();
    };
    Reply slow { ScriptedHttpServer::ok("late") };
    slow.delay = std::chrono::milliseconds(300);
    // The replies follow the calls below. The 404 keeps the first connection, which then serves
    // "x" until the sink refuses it. The slow answer takes the second connection, which the
    // stopped request closes, and "next" takes the third. The dial to the dead port uses none of
    // them.
    server.addConnection(
        { { "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" }, { ScriptedHttpServer::ok("x") } });
    server.addConnection({ slow });
    server.addConnection({ { ScriptedHttpServer::ok("next") } });
    std::uint16_t deadPort;
    {
        ScriptedHttpServer gone;
        deadPort = gone.port();
    }
    dir.write("f", "old");

    EXPECT_EQ(kindOf([&] { client.get(server.url("/missing")); }), HttpError::Kind::Refused);
    // a sink that takes no more: here a body longer than the list says
    const upd::FileDigest empty;
    EXPECT_EQ(kindOf([&] { fetchToFile(client, server.url("/x"), dir, "f", &empty); }), HttpError::Kind::Write);
    EXPECT_EQ(
        kindOf([&] { client.get("http://127.0.0.1:" + std::to_string(deadPort) + "/"); }), HttpError::Kind::Connection);
    // A handler that says stop ends the request before its answer comes.
    client.setProgressHandler([] { return false; });
    EXPECT_EQ(kindOf([&] { fetchToFile(client, server.url("/slow"), dir, "f"); }), HttpError::Kind::Aborted);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string> { "f" });
    // Without this the old handler would stop the last request too, and the client could not show
    // that it still works after four failures.
    client.setProgressHandler({});
    EXPECT_EQ(client.get(server.url("/again")), "next");
}

} // namespace
