// The update run on flaky links: downloads broken off go on where they stopped, files a server
// lacks or serves altered come from the other servers, against real nginx (it serves ranges and
// logs the bytes it sent) and a server that misbehaves on purpose.

#include "FaultSupport.h"
#include "support/NginxServer.h"
#include "support/TempDir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace faults;

namespace {

const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";
const std::string kUpdated = "MESSAGE 提示 程序已更新！";
constexpr std::size_t kBig = 600000; // kept part way when broken off (Partials::kFrom is less)

// nginx serving `root`, logging each request's target, status,
// body bytes sent and Range header.
class Nginx
{
public:
    Nginx(const fs::path& root, const fs::path& work)
        : m_work(work)
        , m_server(work, "root " + root.string() + ";",
              "log_format links '$request_uri $status $body_bytes_sent \"$http_range\"';\n  access_log " + work.string()
                  + "/access.log links;")
    {
    }

    std::string url() const { return m_server.url("/dl/"); }

    struct Logged
    {
        std::string target;
        int status = 0;
        std::uint64_t bytes = 0;
        std::string range;
    };
    // nginx writes a line once the answer is sent; the driver has ended by then.
    std::vector<Logged> log() const
    {
        std::vector<Logged> out;
        std::istringstream in(readFile(m_work / "access.log"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            Logged l;
            f >> l.target >> l.status >> l.bytes >> l.range;
            out.push_back(l);
        }
        return out;
    }
    std::vector<Logged> logFor(const std::string& target) const
    {
        std::vector<Logged> out;
        for (const auto& l : log())
            if (l.target == target)
                out.push_back(l);
        return out;
    }

private:
    fs::path m_work;
    NginxServer m_server;
};

std::vector<std::string> temporariesBelow(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& rel : filesBelow(dir))
        if (isTemporary(rel))
            out.push_back(rel);
    return out;
}

class SlowLinksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        big = randomBytes(kBig, 7);
        writeFile(www / "melvora.exe", "new main");
        writeFile(www / "big.dat", big);
        writeFile(www / "a.txt", "new a");
        publish(www, "list", keys, "2021-3-4 5:06:07");
        serveOnNginx();

        makeAppFolder(app, "list", keys.publicKeyLine);
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "melvora.exe", "old main");
        writeFile(app / "big.dat", "old big");
    }

    // A first run whose download of big.dat breaks off after `kept` bytes.
    void breakOffBig(std::size_t kept)
    {
        server.setFault("/dl/big.dat", [kept](const std::optional<std::string>& file) {
            return FaultServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file->size()) + "\r\n\r\n"
                    + file->substr(0, kept),
                true);
        });
        const DriverResult first = runDriver(app, server.baseUrl());
        ASSERT_FALSE(first.has(kUpdated)) << first.text();
        ASSERT_EQ(temporariesBelow(app).size(), 1u) << first.text();
        server.setFault("/dl/big.dat", {});
    }

    // nginx serves a copy of the release, so that either can be altered alone.
    void serveOnNginx()
    {
        fs::remove_all(served / "dl");
        fs::create_directories(served);
        fs::copy(www, served / "dl", fs::copy_options::recursive);
    }

    void useServers(const std::vector<std::string>& addresses)
    {
        std::string text = "[zerv]\r\nSubSys=list\r\nPublisherKey=" + keys.publicKeyLine + "\r\n[update]\r\n";
        for (std::size_t i = 0; i < addresses.size(); ++i)
            text += "server" + std::to_string(i + 1) + "=" + addresses[i] + "\r\n";
        writeFile(app / "zerv.ini", text);
    }

    TempDir dir;
    fs::path www = dir.path() / "www";
    fs::path served = dir.path() / "nginx-root";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::string big;
    FaultServer server { www };
    Nginx nginx { served, dir.path() / "nginx" };
};

// Cut at half way, the next run asks nginx for the rest only and installs the whole file.
TEST_F(SlowLinksTest, BrokenOffDownloadGoesOnWithTheRest)
{
    ASSERT_NO_FATAL_FAILURE(breakOffBig(kBig / 2));
    EXPECT_EQ(readFile(app / "big.dat"), "old big");

    const DriverResult second = runDriver(app, nginx.url());
    ASSERT_TRUE(second.has(kUpdated)) << second.text();
    EXPECT_EQ(readFile(app / "big.dat"), big);
    const auto logged = nginx.logFor("/dl/big.dat");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, 206);
    EXPECT_EQ(logged[0].bytes, kBig - kBig / 2);
    EXPECT_EQ(logged[0].range, "\"bytes=" + std::to_string(kBig / 2) + "-\"");
    EXPECT_TRUE(temporariesBelow(app).empty());
}

// A server that does not go on from the partial file sends the whole file, at once or after refusing.
TEST_F(SlowLinksTest, AnAnswerThatDoesNotGoOnStartsFromZero)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> answers; // the first answers to big.dat; then the whole file
        std::size_t requests;
    };
    const std::string whole = FaultServer::ok(big);
    const std::string rest = big.substr(kBig / 2);
    const Case cases[] = {
        { "ignores the range", { whole }, 1 },
        { "416", { "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n" }, 2 },
        { "another range",
            { "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-" + std::to_string(kBig - 1) + "/"
                + std::to_string(kBig) + "\r\nContent-Length: " + std::to_string(kBig - 1) + "\r\n\r\n"
                + big.substr(1) },
            2 },
        { "the rest of other bytes",
            { "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(kBig / 2) + "-"
                + std::to_string(kBig - 1) + "/" + std::to_string(kBig)
                + "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + std::string(rest.size(), 'x') },
            2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(app / "update/update.ini", kOldRecord);
        ASSERT_NO_FATAL_FAILURE(breakOffBig(kBig / 2));
        const std::size_t before = server.requests().size();
        auto answers = std::make_shared<std::vector<std::string>>(c.answers);
        server.setFault("/dl/big.dat", [answers](const std::optional<std::string>& file) {
            if (answers->empty())
                return FaultServer::Reply(FaultServer::ok(*file));
            const std::string next = answers->front();
            answers->erase(answers->begin());
            return FaultServer::Reply(next);
        });
        const DriverResult second = runDriver(app, server.baseUrl());
        EXPECT_TRUE(second.has(kUpdated)) << second.text();
        EXPECT_EQ(readFile(app / "big.dat"), big);
        std::size_t asked = 0;
        for (std::size_t i = before; i < server.requests().size(); ++i)
            asked += server.requests()[i].target == "/dl/big.dat";
        EXPECT_EQ(asked, c.requests);
        EXPECT_TRUE(temporariesBelow(app).empty());
        writeFile(app / "big.dat", "old big");
        fs::remove(app / "update/big.dat"); // it would install in the next case's first run
    }
}

// A partial file of a release that has since been replaced is dropped, and the new file fetched whole.
TEST_F(SlowLinksTest, PartialOfAnEarlierListIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(breakOffBig(kBig / 2));
    const std::string newer = randomBytes(kBig, 8);
    writeFile(www / "big.dat", newer);
    publish(www, "list", keys, "2021-3-5 5:06:07");
    serveOnNginx();

    const DriverResult second = runDriver(app, nginx.url());
    ASSERT_TRUE(second.has(kUpdated)) << second.text();
    EXPECT_EQ(readFile(app / "big.dat"), newer);
    const auto logged = nginx.logFor("/dl/big.dat");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, 200);
    EXPECT_EQ(logged[0].bytes, kBig);
    EXPECT_EQ(logged[0].range, "\"-\"");
    EXPECT_TRUE(temporariesBelow(app).empty());
}

// A file missing or altered on the chosen server comes from the second; one wrong on both fails,
// naming both.
TEST_F(SlowLinksTest, FilesComeFromTheSecondServer)
{
    useServers({ server.baseUrl(), nginx.url() });
    server.setFault("/dl/a.txt", [](const std::optional<std::string>&) { return FaultServer::notFound(); });
    server.setFault("/dl/big.dat",
        [](const std::optional<std::string>& file) { return FaultServer::ok(std::string(file->size(), 'x')); });

    const DriverResult first = runDriver(app, server.baseUrl());
    ASSERT_TRUE(first.has(kUpdated)) << first.text();
    EXPECT_EQ(readFile(app / "a.txt"), "new a");
    EXPECT_EQ(readFile(app / "big.dat"), big);
    EXPECT_EQ(readFile(app / "update/update.ini"), readFile(www / "list.htm"));
    EXPECT_EQ(nginx.logFor("/dl/list.htm").size(), 0u);
    EXPECT_EQ(nginx.logFor("/dl/a.txt").size(), 1u);
    EXPECT_EQ(nginx.logFor("/dl/melvora.exe").size(), 0u);

    writeFile(app / "update/update.ini", kOldRecord);
    writeFile(app / "a.txt", "old a");
    fs::remove(app / "update/a.txt"); // the first run's copy would install
    writeFile(served / "dl/a.txt", "other a");
    const DriverResult second = runDriver(app, server.baseUrl());
    EXPECT_TRUE(second.has(
        "MESSAGE 错误提示 以下文件未能更新，请稍后再试：\\na.txt（服务器未提供此文件；已尝试：server1、server2）"))
        << second.text();
    EXPECT_EQ(readFile(app / "a.txt"), "old a");
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
}

// --- patches ---------------------------------------------------------------------------------

// `bytes` with a few short runs changed and a few bytes put in: what a rebuilt file looks like.
std::string edited(std::string bytes, std::uint64_t seed)
{
    const std::string noise = randomBytes(64 * 32, seed);
    for (std::size_t i = 0; i < 32; ++i)
        bytes.replace((i * 7919 * 61) % (bytes.size() - 64), 64, noise.substr(i * 64, 64));
    bytes.insert(bytes.size() / 3, "a few bytes more");
    return bytes;
}

// `list` with the patch keys of `section` set to `size` and `hash`.
std::string withPatch(const std::string& list, const std::string& section, std::size_t size, const std::string& hash)
{
    std::istringstream in(list);
    std::string out, current;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[')
            current = line.substr(1, line.find(']') - 1);
        if (current == section && line.starts_with("patch1-size="))
            line = "patch1-size=" + std::to_string(size) + "\r";
        else if (current == section && line.starts_with("patch1-blake2b="))
            line = "patch1-blake2b=" + hash + "\r";
        out += line + "\n";
    }
    return out;
}

class PatchTest : public SlowLinksTest
{
protected:
    void SetUp() override
    {
        SlowLinksTest::SetUp();
        // The app has release 1 installed; release 2 changes big.dat a little.
        fs::copy(www, v1, fs::copy_options::recursive);
        writeFile(app / "big.dat", big);
        writeFile(app / "a.txt", "new a");
        newBig = edited(big, 9);
        writeFile(www / "big.dat", newBig);
        publish(www, "list", keys, "2021-3-5 5:06:07", std::nullopt, { "--delta-from", v1.string() });
        serveOnNginx();
    }

    std::vector<std::string> patchesServed() const
    {
        std::vector<std::string> out;
        for (const auto& l : nginx.log())
            if (l.target.starts_with("/dl/_patches/"))
                out.push_back(l.target);
        return out;
    }

    fs::path v1 = dir.path() / "v1";
    std::string newBig;
};

// The patch comes instead of the file, far smaller, and makes the new version from the installed one.
TEST_F(PatchTest, PatchFromTheInstalledVersionIsFetchedInsteadOfTheFile)
{
    const std::string list = readFile(www / "list.htm");
    ASSERT_NE(list.find("patch1-from="), std::string::npos) << list;

    const DriverResult r = runDriver(app, nginx.url());
    ASSERT_TRUE(r.has(kUpdated)) << r.text();
    EXPECT_EQ(readFile(app / "big.dat"), newBig);
    EXPECT_EQ(readFile(app / "big.dat.bak"), big);
    EXPECT_EQ(readFile(app / "update/update.ini"), list);
    EXPECT_TRUE(nginx.logFor("/dl/big.dat").empty());
    const auto patches = patchesServed();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_LT(nginx.logFor(patches[0])[0].bytes, kBig / 10);
    // Installed as listed already: nothing fetched for it.
    EXPECT_TRUE(nginx.logFor("/dl/a.txt").empty());
    EXPECT_TRUE(temporariesBelow(app).empty());
}

// An installed file that is no version a patch was made from gets the whole file; no patch is asked for.
TEST_F(PatchTest, PatchForAnotherBaseIsNotFetched)
{
    writeFile(app / "big.dat", edited(big, 10));
    const DriverResult r = runDriver(app, nginx.url());
    ASSERT_TRUE(r.has(kUpdated)) << r.text();
    EXPECT_EQ(readFile(app / "big.dat"), newBig);
    EXPECT_TRUE(patchesServed().empty());
    EXPECT_EQ(nginx.logFor("/dl/big.dat").size(), 1u);
}

// A patch that is missing, altered, or (signed as it is) makes other bytes than listed: the whole
// file comes in the same run, with no word to the user.
TEST_F(PatchTest, FailedPatchFallsBackToTheWholeFileQuietly)
{
    // A patch of the same base that makes other bytes, listed and signed as big.dat's.
    const fs::path other = dir.path() / "other";
    fs::copy(v1, other, fs::copy_options::recursive);
    writeFile(other / "big.dat", edited(big, 11));
    publish(other, "list", keys, "2021-3-5 5:06:07", std::nullopt, { "--delta-from", v1.string() });
    fs::path wrongPatch;
    for (const auto& e : fs::directory_iterator(other / "_patches"))
        wrongPatch = e.path();
    const std::string wrong = readFile(wrongPatch);

    struct Case
    {
        const char* name;
        std::function<void(const fs::path& patch)> spoil;
    };
    const std::string list = readFile(www / "list.htm");
    const Case cases[] = {
        { "missing", [](const fs::path& patch) { fs::remove(patch); } },
        { "altered", [](const fs::path& patch) { writeFile(patch, readFile(patch) + "x"); } },
        { "makes other bytes",
            [&](const fs::path&) {
                writeFile(served / "dl/list.htm", withPatch(list, "big.dat", wrong.size(), bytesHash(wrong)));
                writeFile(served / "dl" / wrongPatch.lexically_relative(other), wrong);
                signList(served / "dl", "list", keys, std::time(nullptr));
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveOnNginx();
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(served / "dl/_patches"))
            before.push_back(e.path().string());
        ASSERT_EQ(before.size(), 1u);
        c.spoil(before[0]);
        const std::size_t logged = nginx.log().size();
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "big.dat", big);

        const DriverResult r = runDriver(app, nginx.url());
        EXPECT_TRUE(r.has(kUpdated)) << r.text();
        EXPECT_TRUE(r.starting("FAIL ").empty());
        EXPECT_EQ(readFile(app / "big.dat"), newBig);
        const auto log = nginx.log();
        EXPECT_EQ(std::count_if(log.begin() + std::ptrdiff_t(logged), log.end(),
                      [](const Nginx::Logged& l) { return l.target == "/dl/big.dat"; }),
            1);
        EXPECT_TRUE(temporariesBelow(app).empty());
    }
}

} // namespace
