// The publisher's whole path, as the guide walks it: one new folder per release, published with
// the build's update-publish, served by nginx through a symlink that each release switches, and
// installed by the real update run (the console driver); then update-publish check on what is
// served, as a user's updater would fetch it.

#include "support/NginxServer.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string binary(const std::string& name)
{
    const char* bin = std::getenv("TEST_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/bin/" + name;
}

const std::string kChajianGbk = "\xB2\xE5\xBC\xFE"; // 插件
const std::string kShuomingGbk = "\xCB\xB5\xC3\xF7"; // 说明
const std::string kXinGbk = "\xD0\xC2"; // 新
const std::string kQuGbk = "\xC7\xFA"; // 曲

// nginx on 127.0.0.1, with everything it writes below `work`:
//   /melvora/  the release the symlink `live` points at
//   /moved/    a redirect to https, as a misconfigured server answers
//   /portal/   the list and its signature, but a sign-in page for every file
std::unique_ptr<NginxServer> serveReleases(const fs::path& work, const fs::path& live)
{
    const std::string l = live.string();
    return std::make_unique<NginxServer>(work,
        "location /melvora/ { alias " + l + "/; }\n    location /moved/ { return 301 https://127.0.0.1/melvora/; }\n"
            + "    location /portal/ { alias " + l + "/; }\n    location ~ ^/portal/.*[^m]$ { default_type text/html; "
            + "return 200 '<!DOCTYPE html><html><body>Sign in to use the Wi-Fi</body></html>'; }",
        "access_log " + work.string() + "/access.log;");
}

class PublisherPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* program : { "nginx", "minisign", "curl" })
            if (!testrun::onPath(program))
                GTEST_SKIP() << program << " is not installed";
        ASSERT_TRUE(fs::exists(binary("update-publish")));
        ASSERT_TRUE(fs::exists(binary("update-driver")));
        ASSERT_EQ(testrun::run({ "minisign", "-G", "-W", "-f", "-p", pub, "-s", key }), 0);
        fs::create_directory_symlink(work.path() / "none", live);
        server = serveReleases(work.path(), live);

        // The installation: 1.0, with the key and the local server in its zerv.ini (GBK).
        const std::string pubText = work.read("melvora.pub");
        const std::string keyLine = pubText.substr(pubText.find('\n') + 1, 56);
        app.write("zerv.ini",
            "[zerv]\r\nSubSys=melvora\r\nexe=./melvora.exe\r\nPublisherKey=" + keyLine
                + "\r\n[update]\r\n\xB1\xBE\xB5\xD8=" + server->url("/melvora/") + "\r\n");
        app.write("melvora.exe", "1.0");
        app.write("update/update.ini", "[melvora.exe]\r\ndatetime=2024-1-1\r\n");
    }

    int tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), binary("update-publish"));
        return testrun::run(args, work.path() / "tool.txt");
    }
    std::string toolOutput() const { return work.read("tool.txt"); }
    int check(const std::string& url, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args { "check", url, "--subsys", "melvora", "--key", pub };
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }
    // The guide's switch to a new release: a new symlink renamed over the live one.
    void serve(const fs::path& release)
    {
        const fs::path next = work.path() / "live.next";
        fs::create_directory_symlink(release, next);
        fs::rename(next, live);
    }
    std::string update()
    {
        testrun::run({ binary("update-driver"), app.str(), server->url("/melvora/") }, work.path() / "driver.txt");
        return work.read("driver.txt");
    }

    TempDir work;
    TempDir app;
    const std::string key = (work.path() / "melvora.key").string();
    const std::string pub = (work.path() / "melvora.pub").string();
    const fs::path live = work.path() / "live";
    std::unique_ptr<NginxServer> server;
};

TEST_F(PublisherPathTest, ReleasesFromNewFoldersInstallAndNeverGoBack)
{
    const auto now = std::int64_t(std::time(nullptr));
    const std::string signed20 = std::to_string(now - 2000), signed30 = std::to_string(now - 1000);

    TempDir rel20;
    rel20.write("melvora.exe", "2.0");
    rel20.write("lib/a.dll", "library 2.0");
    rel20.write("插件/说明.txt", "notes 2.0");
    ASSERT_EQ(tool({ rel20.path().string(), "--subsys", "melvora", "--sign", key, "--stamp", "2025-1-1 10:00:00",
                  "--signed-time", signed20 }),
        0)
        << toolOutput();
    serve(rel20.path());
    std::string run = update();
    ASSERT_NE(run.find("MESSAGE 提示 程序已更新！"), std::string::npos) << run;
    EXPECT_EQ(app.read("插件/说明.txt"), "notes 2.0");
    TempDir record20; // what an installation of 2.0 keeps
    fs::copy(app.path() / "update/update.ini", record20.path() / "update.ini");
    fs::copy(app.path() / "update/update.ini.minisig", record20.path() / "update.ini.minisig");

    TempDir rel30;
    rel30.write("melvora.exe", "3.0");
    rel30.write("lib/a.dll", "library 3.0");
    rel30.write("插件/说明.txt", "notes 3.0");
    rel30.write("插件/新/曲.dat", "a song in a new folder");
    ASSERT_EQ(tool({ rel30.path().string(), "--subsys", "melvora", "--sign", key, "--stamp", "2025-2-1 10:00:00",
                  "--signed-time", signed30 }),
        0)
        << toolOutput();
    EXPECT_NE(toolOutput().find("2 of them also under their names' GBK bytes"), std::string::npos) << toolOutput();
    serve(rel30.path());
    run = update();
    ASSERT_NE(run.find("MESSAGE 提示 程序已更新！"), std::string::npos) << run;
    EXPECT_EQ(app.read("melvora.exe"), "3.0");
    EXPECT_EQ(app.read("插件/新/曲.dat"), "a song in a new folder");
    EXPECT_EQ(app.read("lib/a.dll.bak"), "library 2.0");

    // 2.0 again, from a third new folder, dated before 3.0: the record beside the key knows 3.0.
    TempDir again;
    fs::copy(rel20.path(), again.path(), fs::copy_options::recursive);
    fs::remove(again.path() / "melvora.htm");
    fs::remove(again.path() / "melvora.htm.minisig");
    EXPECT_EQ(tool({ again.path().string(), "--subsys", "melvora", "--sign", key, "--stamp", "2025-1-1 10:00:00",
                  "--signed-time", signed20 }),
        1);
    EXPECT_NE(toolOutput().find("the last release signed, melvora.htm (from " + fs::canonical(rel30.path()).string()
                  + ", by melvora.key.releases, melvora.exe 2025-2-1 10:00:00, signed " + signed30 + " ("),
        std::string::npos)
        << toolOutput();
    EXPECT_FALSE(again.exists("melvora.htm"));
    // Signed now, it still carries 2.0's stamp, which users of 3.0 read as "up to date".
    EXPECT_EQ(tool({ again.path().string(), "--subsys", "melvora", "--sign", key, "--stamp", "2025-1-1 10:00:00" }), 1);
    EXPECT_NE(toolOutput().find("not later than in the last release"), std::string::npos) << toolOutput();

    // On a machine without the record, the live address tells the same.
    fs::rename(key + ".releases", key + ".releases.elsewhere");
    EXPECT_EQ(tool({ again.path().string(), "--subsys", "melvora", "--sign", key, "--stamp", "2025-1-1 10:00:00",
                  "--signed-time", signed20, "--previous", server->url("/melvora/") }),
        1);
    EXPECT_NE(toolOutput().find("the last release signed, melvora.htm (at " + server->url("/melvora/")
                  + ", melvora.exe 2025-2-1 10:00:00, signed " + signed30 + " ("),
        std::string::npos)
        << toolOutput();
    EXPECT_FALSE(again.exists("melvora.htm"));

    // The served 3.0 is what the list says, and newer than what a 2.0 installation has.
    ASSERT_EQ(check(server->url("/melvora/"), { "--installed", (record20.path() / "update.ini").string() }), 0)
        << toolOutput();
    EXPECT_NE(toolOutput().find("signature: good, signed " + signed30 + " ("), std::string::npos) << toolOutput();
    EXPECT_NE(toolOutput().find(", for melvora.htm\n"), std::string::npos) << toolOutput();
    EXPECT_NE(toolOutput().find("4 file(s) listed, 4 served as listed"), std::string::npos) << toolOutput();
    EXPECT_NE(toolOutput().find("newer than the installed release"), std::string::npos) << toolOutput();
    // ... but not newer than 3.0 itself.
    EXPECT_EQ(check(server->url("/melvora/melvora.htm"), { "--installed", app.str() + "update/update.ini" }), 1);
    EXPECT_NE(toolOutput().find("FAULT list: not newer than the installed release"), std::string::npos) << toolOutput();

    struct Fault
    {
        const char* what;
        std::string url;
        std::function<void()> harm, mend;
        std::string message;
    };
    const fs::path gbkNotes = rel30.path() / kChajianGbk / (kShuomingGbk + ".txt");
    const std::vector<Fault> faults = {
        { "a GBK copy deleted", server->url("/melvora/"), [&] { fs::remove(gbkNotes); },
            [&] { fs::create_hard_link(rel30.path() / "插件/说明.txt", gbkNotes); },
            "FAULT 插件\\说明.txt: missing (request refused: HTTP/1.1 404 Not Found)" },
        { "a file altered", server->url("/melvora/"), [&] { rel30.write("lib/a.dll", "library 3.1"); },
            [&] { rel30.write("lib/a.dll", "library 3.0"); },
            "FAULT lib\\a.dll: wrong hash: the bytes are not the listed ones" },
        { "a redirect", server->url("/moved/"), [] {}, [] {}, "a redirect, which the updater does not follow" },
        { "a portal page", server->url("/portal/"), [] {}, [] {},
            "FAULT melvora.exe: wrong size: longer than the listed 3 bytes; an HTML page came back in its place" },
    };
    for (const auto& f : faults) {
        f.harm();
        EXPECT_EQ(check(f.url), 1) << f.what << ": " << toolOutput();
        EXPECT_NE(toolOutput().find(f.message), std::string::npos) << f.what << ": " << toolOutput();
        f.mend();
        ASSERT_EQ(check(server->url("/melvora/")), 0) << "after " << f.what << ": " << toolOutput();
    }
}

} // namespace
