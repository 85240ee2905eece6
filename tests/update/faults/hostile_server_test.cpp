// The update run against a server that misbehaves while sending a body: every case must end in a
// clear outcome for the file, with nothing installed that the publisher did not sign and nothing
// lost that was there before.

#include "CurlHttpClient.h"
#include "FaultSupport.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

using namespace faults;

namespace {

const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";
const std::string kUpdated = "MESSAGE 提示 程序已更新！";
const std::string kSomeFailed = "MESSAGE 错误提示 以下文件未能更新，请稍后再试：";
const std::string kHtmlPage = "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>\r\n";

std::string hexSize(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

class HostileServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        // Big enough that one read does not take the whole body, small enough to stay quick.
        newB = randomBytes(300000, 2);
        writeFile(www / "melvora.exe", "new main");
        writeFile(www / "a.txt", "new a");
        writeFile(www / "b.txt", newB);
        writeFile(www / "c.txt", "new c");
        publish(www, "list", keys, "2021-3-4 5:06:07");

        makeAppFolder(app, "list", keys.publicKeyLine);
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "melvora.exe", "old main");
        writeFile(app / "a.txt", "old a");
        writeFile(app / "b.txt", "old b");
        writeFile(app / "c.txt", "old c");
        writeFile(app / "update/b.txt", "older copy of b");
    }

    DriverResult run() { return runDriver(app, server.baseUrl()); }

    TempDir dir;
    fs::path www = dir.path() / "www";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::string newB;
    FaultServer server { www };
};

using Fault = FaultServer::Fault;
using Reply = FaultServer::Reply;

enum class Outcome {
    Installed, // b.txt arrives whole and is installed
    Refused, // b.txt is fetched, but the signature check keeps it out
    Lost, // the fetch of b.txt fails: the older copy in update/ stays
};

struct BodyCase
{
    const char* name;
    const char* target;
    Fault fault;
    Outcome outcome;
};

const BodyCase kBodyCases[] = {
    { "ExtraBytesAfterContentLength", "/dl/b.txt",
        [](const auto& file) {
            return Reply { FaultServer::ok(*file) + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL" };
        },
        Outcome::Installed },
    { "ExtraBytesBeforeClose", "/dl/b.txt",
        [](const auto& file) {
            return Reply { FaultServer::ok(*file) + std::string(70000, 'X'), true };
        },
        Outcome::Installed },
    // An answer nobody asked for, arriving once the client has sent its next request: it is taken
    // for the answer to the signature request, and the check refuses the file.
    { "UnsolicitedAnswerOnKeptConnection", "/dl/b.txt",
        [](const auto& file) {
            Reply r { FaultServer::ok(*file), true };
            r.later = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
            r.pause = std::chrono::milliseconds(300);
            return r;
        },
        Outcome::Refused },
    { "ClosesMidChunk", "/dl/b.txt",
        [](const auto& file) {
            return Reply { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize(file->size()) + "\r\n"
                    + file->substr(0, file->size() / 2),
                true };
        },
        Outcome::Lost },
    { "ClosesBeforeLastChunk", "/dl/b.txt",
        [](const auto& file) {
            return Reply { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize(file->size()) + "\r\n"
                    + *file + "\r\n",
                true };
        },
        Outcome::Lost },
    { "ClosesShortOfContentLength", "/dl/b.txt",
        [](const auto& file) {
            return Reply { FaultServer::ok(*file).substr(0, FaultServer::ok(*file).size() - 1000), true };
        },
        Outcome::Lost },
    { "GarbageChunkSize", "/dl/b.txt",
        [](const auto& file) {
            return Reply { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + *file, true };
        },
        Outcome::Lost },
    { "HtmlErrorPageAsFile", "/dl/b.txt", [](const auto&) { return Reply { FaultServer::ok(kHtmlPage) }; },
        Outcome::Refused },
    { "HtmlErrorPageAsSignature", "/dl/b.txt.minisig", [](const auto&) { return Reply { FaultServer::ok(kHtmlPage) }; },
        Outcome::Refused },
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class BodyFaultTest : public HostileServerTest, public ::testing::WithParamInterface<BodyCase>
{
};

TEST_P(BodyFaultTest, GivesClearOutcomeAndLosesNothing)
{
    const BodyCase& c = GetParam();
    server.setFault(c.target, c.fault);
    const DriverResult r = run();
    SCOPED_TRACE(r.text());

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("QUIT"));
    EXPECT_EQ(r.rows(), (std::vector<std::string> { "melvora.exe", "a.txt", "b.txt", "c.txt" }));
    // The others are untouched by b.txt's trouble, whatever happened to the connection.
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    EXPECT_EQ(readFile(app / "a.txt"), "new a");
    EXPECT_EQ(readFile(app / "c.txt"), "new c");
    EXPECT_EQ(readFile(app / "b.txt.bak"), "old b");

    switch (c.outcome) {
    case Outcome::Installed:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 1, 1 }));
        EXPECT_TRUE(readFile(app / "b.txt") == newB) << "b.txt is not the served file byte for byte";
        EXPECT_TRUE(readFile(app / "update/b.txt") == newB);
        EXPECT_TRUE(r.has(kUpdated));
        EXPECT_EQ(readFile(app / "update/update.ini"), readFile(www / "list.htm"));
        break;
    case Outcome::Refused:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 2, 1 }));
        EXPECT_EQ(readFile(app / "b.txt"), "old b");
        EXPECT_TRUE(r.has("ICON warning"));
        EXPECT_TRUE(r.has(kSomeFailed + "\\nb.txt"));
        EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
        break;
    case Outcome::Lost:
        EXPECT_EQ(r.marks(), (std::vector<int> { 1, 1, 2, 1 }));
        EXPECT_EQ(readFile(app / "b.txt"), "old b");
        EXPECT_EQ(readFile(app / "update/b.txt"), "older copy of b");
        EXPECT_FALSE(fs::exists(app / "update/b.txt.minisig"));
        EXPECT_TRUE(r.has("ICON warning"));
        EXPECT_TRUE(r.has(kSomeFailed + "\\nb.txt"));
        EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
        break;
    }

    // No partial download is left beside the files.
    std::set<std::string> expected { "update.ini", "temp_update.ini", "melvora.exe", "melvora.exe.minisig", "a.txt",
        "a.txt.minisig", "b.txt", "c.txt", "c.txt.minisig" };
    if (c.outcome != Outcome::Lost)
        expected.insert("b.txt.minisig");
    EXPECT_EQ(filesBelow(app / "update"), expected);
}

INSTANTIATE_TEST_SUITE_P(Body, BodyFaultTest, ::testing::ValuesIn(kBodyCases),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A list of 50,000 sections: the run goes through all of them and its memory stays small.
TEST_F(HostileServerTest, HugeListCompletesInLittleMemory)
{
    constexpr int kSections = 50000;
    std::string list = "[melvora.exe]\r\ndatetime=2021-3-4 5:06:07\r\n";
    for (int i = 1; i < kSections; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.dat", i);
        list += std::string("[") + name + "]\r\ndatetime=2021-3-4 5:06:07\r\n";
    }
    writeFile(www / "list.htm", list);

    const DriverResult r = run();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("QUIT"));
    const auto marks = r.marks();
    ASSERT_EQ(marks.size(), std::size_t(kSections));
    EXPECT_EQ(marks[0], 1);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 2), kSections - 1); // not on the server
    EXPECT_EQ(r.rows()[kSections - 1], "f49999.dat");
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
    const auto warnings = r.starting(kSomeFailed);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(kSomeFailed + "\\nf00001.dat\\nf00002.dat"));
    EXPECT_TRUE(warnings[0].ends_with("\\nf49999.dat"));
    // Each listed file was asked for once.
    EXPECT_EQ(server.requests().size(), std::size_t(2 + kSections + 1));

    // A few tens of bytes per name; the limit leaves room for the libraries, not for copies of the list.
    const long limitKiB = sanitized() ? 1024 * 1024 : 64 * 1024;
    std::printf("peak RSS of update-driver with %d sections: %ld KiB\n", kSections, r.maxRssKiB);
    EXPECT_GT(r.maxRssKiB, 0);
    EXPECT_LT(r.maxRssKiB, limitKiB);
}

// Straight on the client: whatever a server sends beyond the announced length never becomes the
// answer to the next request on the connection.
TEST(ExcessBytes, NeverAnswerTheNextRequest)
{
    TempDir dir;
    writeFile(dir.path() / "big", randomBytes(300000, 7));
    writeFile(dir.path() / "small", "small");
    writeFile(dir.path() / "next", "the real next answer");
    FaultServer server(dir.path());
    const std::string junk = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
    for (const std::string name : { "big", "small" })
        server.setFault(
            "/dl/" + name, [junk](const auto& file) { return FaultServer::Reply { FaultServer::ok(*file) + junk }; });

    upd::CurlHttpClient http;
    for (const std::string name : { "big", "small" }) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(http.get(server.baseUrl() + name) == readFile(dir.path() / name));
        EXPECT_EQ(http.get(server.baseUrl() + "next"), "the real next answer");
        EXPECT_EQ(http.get(server.baseUrl() + "next"), "the real next answer");
        // The spoiled connection went; the clean one after it was kept.
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 3u);
        const auto& last = requests[requests.size() - 1];
        const auto& first = requests[requests.size() - 3];
        EXPECT_NE(requests[requests.size() - 2].connection, first.connection);
        EXPECT_EQ(last.connection, requests[requests.size() - 2].connection);
    }
}

} // namespace
