// What the update run may touch, seen through update-driver: nothing of the user's, whatever its
// name; one run at a time on a folder; and a record that is always the list whose files went in.

#include "FaultSupport.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>

using namespace faults;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";
const std::string kUpdated = "MESSAGE 提示 程序已更新！";
const std::string kBusy = "MESSAGE 错误提示 另一个升级程序正在运行，请稍后再试";
const std::string kCheckFailed = "MESSAGE 错误提示 取得升级信息出错！";

class RunSafetyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keys = makeKeys(dir.path() / "keys");
        // Large enough that a kill can land while it is copied.
        writeFile(www / "melvora.exe", "new main");
        writeFile(www / "data/songs.dat", randomBytes(12u << 20, 1));
        writeFile(www / "data/small.txt", "new small");
        publish(www, "list", keys, "2021-3-4 5:06:07");

        makeAppFolder(app, "list", keys.publicKeyLine);
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "melvora.exe", "old main");
        writeFile(app / "data/songs.dat", "old songs");
        writeFile(app / "data/small.txt", "old small");
        user = userFiles("data");
        for (const auto& [rel, bytes] : user)
            writeFile(app / rel, bytes);
    }

    // The release is in: each file new, each backup the old one, nothing of the run's left.
    void expectInstalled(const DriverResult& r) const
    {
        EXPECT_TRUE(r.has(kUpdated)) << r.text();
        EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
        EXPECT_EQ(fileHash(app / "data/songs.dat"), fileHash(www / "data/songs.dat"));
        EXPECT_EQ(readFile(app / "melvora.exe.bak"), "old main");
        EXPECT_EQ(readFile(app / "data/songs.dat.bak"), "old songs");
        EXPECT_EQ(readFile(app / "data/small.txt.bak"), "old small");
        EXPECT_EQ(readFile(app / "update/update.ini"), readFile(www / "list.htm"));
        for (const auto& f : filesBelow(app))
            EXPECT_FALSE(isTemporary(f) && !user.count(f)) << f << ": left behind";
    }

    TempDir dir;
    fs::path www = dir.path() / "www";
    fs::path app = dir.path() / "app";
    Keys keys;
    std::map<std::string, std::string> user;
    FaultServer server { www };
};

// User files in the old temporary form's shapes and in ours made by hand, in the program folder,
// update/ and a listed subfolder, are left as they are by every kind of run.
TEST_F(RunSafetyTest, UserFilesOutliveEveryRun)
{
    {
        SCOPED_TRACE("a failed check");
        server.setFault("/dl/list.htm", [](const auto&) { return FaultServer::Reply(FaultServer::notFound()); });
        const DriverResult r = runDriver(app, server.baseUrl());
        EXPECT_TRUE(r.has(kCheckFailed)) << r.text();
        EXPECT_EQ(changedFiles(app, user), std::vector<std::string> {});
        EXPECT_EQ(readFile(app / "melvora.exe"), "old main");
        server.setFault("/dl/list.htm", {});
    }
    {
        SCOPED_TRACE("a run killed while it installs, then run again");
        DriverProcess p(app, server.baseUrl());
        ASSERT_TRUE(p.waitForLine("PHASE install", std::chrono::seconds(60)));
        // Killed once a copy waits beside the large file: the run's own temporaries are there too.
        bool staged = false;
        for (const auto end = Clock::now() + std::chrono::seconds(30); !staged && Clock::now() < end;) {
            for (const auto& e : fs::directory_iterator(app / "data")) {
                const std::string rel = "data/" + e.path().filename().string();
                staged = staged || (isTemporary(rel) && !user.count(rel));
            }
            if (!staged)
                p.drainUntil(Clock::now() + std::chrono::microseconds(200));
        }
        p.kill();
        const DriverResult killed = p.finish();
        EXPECT_FALSE(killed.exited) << killed.text();
        EXPECT_EQ(changedFiles(app, user), std::vector<std::string> {});

        const DriverResult r = runDriver(app, server.baseUrl());
        EXPECT_EQ(changedFiles(app, user), std::vector<std::string> {});
        expectInstalled(r);
    }
    {
        SCOPED_TRACE("an update");
        writeFile(www / "melvora.exe", "newer main");
        publish(www, "list", keys, "2022-1-1");
        const DriverResult r = runDriver(app, server.baseUrl());
        EXPECT_TRUE(r.has(kUpdated)) << r.text();
        EXPECT_EQ(readFile(app / "melvora.exe"), "newer main");
        EXPECT_EQ(readFile(app / "melvora.exe.bak"), "new main");
        EXPECT_EQ(changedFiles(app, user), std::vector<std::string> {});
    }
}

// Two updaters started together on one folder: one installs, the other says that another is at
// work, asks the server nothing and ends.
TEST_F(RunSafetyTest, TwoUpdatersAtOnceInstallOnce)
{
    // The list comes late, so the first updater holds the folder while the second starts.
    server.setFault("/dl/list.htm", [](const std::optional<std::string>& list) {
        FaultServer::Reply late("");
        late.later = FaultServer::ok(*list);
        late.pause = std::chrono::milliseconds(1500);
        return late;
    });
    DriverProcess first(app, server.baseUrl());
    DriverProcess second(app, server.baseUrl());
    const DriverResult a = first.finish();
    const DriverResult b = second.finish();

    ASSERT_TRUE(a.exited && b.exited);
    const bool firstWon = a.has(kUpdated);
    const DriverResult& won = firstWon ? a : b;
    const DriverResult& lost = firstWon ? b : a;
    EXPECT_TRUE(lost.has(kBusy)) << lost.text();
    EXPECT_EQ(lost.lines.back(), "QUIT") << lost.text();
    EXPECT_EQ(lost.starting("MESSAGE ").size(), 1u) << lost.text();
    EXPECT_FALSE(lost.has("PHASE download")) << lost.text();
    EXPECT_EQ(lost.starting("CHECK-FAILED another update run").size(), 1u) << lost.text();
    int listRequests = 0;
    for (const auto& r : server.requests())
        listRequests += r.target == "/dl/list.htm";
    EXPECT_EQ(listRequests, 2) << "the list is asked for by the run that installs, twice";
    expectInstalled(won);
}

// A server whose second answer for the list is not the list verified: what is installed is the
// verified list's files, so that list is the record, with its signature, and the next run finds
// the installation up to date.
TEST(SecondListTest, OtherSecondAnswerStillRecordsTheVerifiedList)
{
    TempDir dir;
    const fs::path www = dir.path() / "www", app = dir.path() / "app";
    const Keys keys = makeKeys(dir.path() / "keys");
    writeFile(www / "melvora.exe", "new main");
    writeFile(www / "a.txt", "new a");
    publish(www, "list", keys, "2021-3-4 5:06:07");
    makeAppFolder(app, "list", keys.publicKeyLine);
    writeFile(app / "update/update.ini", kOldRecord);
    writeFile(app / "melvora.exe", "old main");

    const std::string list = readFile(www / "list.htm");
    const std::string signature = readFile(www / "list.htm.minisig");
    const std::string other = list + "[extra.txt]\r\ndatetime=2030-1-1\r\n";
    // One request per connection, answered in the order the run asks.
    ScriptedHttpServer server;
    const auto answer = [&](const std::string& body) {
        server.addConnection({ { ScriptedHttpServer::ok(body, "Connection: close\r\n"), true } });
    };
    answer(list);
    answer(signature);
    answer(other);
    std::vector<std::string> order;
    const std::regex section(R"(\[([^\]\r\n]+)\])");
    for (std::sregex_iterator it(list.begin(), list.end(), section), end; it != end; ++it)
        order.push_back((*it)[1].str());
    for (const auto& name : order)
        answer(readFile(www / name));
    answer(list);
    answer(signature);

    const DriverResult r = runDriver(app, server.url("/dl/"));
    EXPECT_TRUE(r.has(kUpdated)) << r.text();
    EXPECT_EQ(r.starting("NOTICE the list fetched again differs").size(), 1u) << r.text();
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    EXPECT_EQ(readFile(app / "update/update.ini"), list);
    EXPECT_EQ(readFile(app / "update/update.ini.minisig"), signature);

    const DriverResult again = runDriver(app, server.url("/dl/"));
    EXPECT_TRUE(again.has("MESSAGE 提示 程序已最新,不需要更新！如果依然搜不到歌曲,请到留言板发布此信息"))
        << again.text();
    EXPECT_TRUE(again.has("CLOSE"));
    std::vector<std::string> targets;
    for (const auto& req : server.requests())
        targets.push_back(req.raw.substr(4, req.raw.find(' ', 4) - 4));
    std::vector<std::string> asked { "/dl/list.htm", "/dl/list.htm.minisig", "/dl/list.htm" };
    for (const auto& name : order)
        asked.push_back("/dl/" + name);
    asked.push_back("/dl/list.htm");
    asked.push_back("/dl/list.htm.minisig");
    EXPECT_EQ(targets, asked);
}

} // namespace
