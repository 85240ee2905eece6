// The updater as its user meets it: the real program on an X server with a window manager, closed
// by the window manager's request and driven by clicks and keys through the server, against a
// scripted server that stalls until the test lets it answer.

#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/RunProgram.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/XSession.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kWindowTitle = "Melvora在线升级";
const std::string kQuestionTitle = "信息提示"; // 正在下载文件，要退出吗？
const std::string kErrorTitle = "错误提示"; // 取得升级信息出错！
const std::string kNoteTitle = "提示"; // 程序已更新！
// Centres of the buttons in the window's client area.
const XSession::Point kBack { 232 + 37, 248 + 12 };
const XSession::Point kNext { 376 + 37, 248 + 12 };

// Every file below `dir` with its size and a digest of its bytes: short enough that a failed
// comparison prints at once, though the folder holds the updater itself.
std::string summary(const std::string& bytes)
{
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string> {}(bytes));
}

std::map<std::string, std::string> tree(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = summary(readFile(e.path()));
    }
    return files;
}

fs::path buildDir()
{
    const char* bin = std::getenv("TEST_BINARY_DIR");
    if (!bin)
        throw std::runtime_error("TEST_BINARY_DIR is not set");
    return bin;
}

const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";
const std::string kNewMain = "new main program";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

class WindowE2eTest : public ::testing::Test
{
protected:
    // One display for the suite: the updater is started anew for each test.
    static void SetUpTestSuite()
    {
        try {
            x = new XSession(buildDir() / "update-window-e2e");
        } catch (const std::exception& e) {
            startError = e.what();
        }
    }
    static void TearDownTestSuite()
    {
        delete x;
        x = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(x, nullptr) << startError;
        const fs::path keys = dir.path() / "keys";
        fs::create_directories(keys);
        ASSERT_EQ(
            testrun::run({ "minisign", "-G", "-W", "-p", (keys / "k.pub").string(), "-s", (keys / "k.sec").string() }),
            0);
        std::ifstream pub(keys / "k.pub");
        std::string publicKey;
        std::getline(pub, publicKey);
        std::getline(pub, publicKey);

        const fs::path release = dir.path() / "release";
        writeFile(release / "melvora.exe", kNewMain);
        ASSERT_EQ(testrun::run({ (buildDir() / "bin/update-publish").string(), release.string(), "--subsys", "list",
                                   "--sign", (keys / "k.sec").string(), "--stamp", "2021-3-4 5:06:07" },
                      dir.path() / "publish.log"),
            0)
            << readFile(dir.path() / "publish.log");
        list = readFile(release / "list.htm");
        signature = readFile(release / "list.htm.minisig");

        marker = dir.path() / "started";
        const fs::path script = dir.path() / "start.sh";
        writeFile(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
        fs::permissions(script, fs::perms(0755));

        fs::create_directories(app / "update");
        fs::copy_file(buildDir() / "bin/update", app / "update.bin");
        writeFile(app / "zerv.ini",
            "[zerv]\r\nSubSys=list\r\nexe=" + script.string() + "\r\nPublisherKey=" + publicKey
                + "\r\n[update]\r\nlocal=" + server.url("/dl/") + "\r\n");
        writeFile(app / "update/update.ini", kOldRecord);
        writeFile(app / "melvora.exe", "old main");
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "updater's output:\n%s\n", readFile(dir.path() / "updater.log").c_str());
    }

    // The exchange of a whole update: the list, its signature, the list again, the one file.
    std::vector<ScriptedHttpServer::Reply> wholeUpdate() const
    {
        return { { ScriptedHttpServer::ok(list) }, { ScriptedHttpServer::ok(signature) },
            { ScriptedHttpServer::ok(list) }, { ScriptedHttpServer::ok(kNewMain) } };
    }

    // The updater started from its program folder, its window up; Next clicked.
    void startAndPressNext()
    {
        updater = std::make_unique<ChildProcess>(std::vector<std::string> { (app / "update.bin").string() },
            dir.path() / "updater.log", std::vector<std::string> { x->displayEnv(), "QT_QPA_PLATFORM=xcb" }, app);
        const auto shown = x->waitWindow(updater->pid(), kWindowTitle, 20s);
        ASSERT_TRUE(shown) << "the window did not show";
        window = *shown;
        x->activate(window);
        x->click(on(kNext));
    }

    XSession::Point on(XSession::Point inWindow) const
    {
        const XSession::Point o = x->origin(window);
        return { o.x + inWindow.x, o.y + inWindow.y };
    }

    bool requestsReach(std::size_t n) const
    {
        for (int i = 0; i < 1000 && server.requests().size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return server.requests().size() >= n;
    }

    std::optional<XSession::Window> box(const std::string& title, std::chrono::milliseconds timeout = 10s)
    {
        return x->waitWindow(updater->pid(), title, timeout);
    }

    // Answers a box with a key, as a user does; the box must go.
    void answer(XSession::Window shown, const std::string& key)
    {
        x->activate(shown);
        x->keys({ key });
        EXPECT_TRUE(x->waitGone(shown, 5s)) << "the box stayed after " << key;
    }

    void expectUpdatedAndEnded()
    {
        const auto updated = box(kNoteTitle);
        ASSERT_TRUE(updated) << "no closing message";
        answer(*updated, "Return");
        EXPECT_EQ(updater->waitExit(10s), 0);
        EXPECT_EQ(readFile(app / "melvora.exe"), kNewMain);
        EXPECT_EQ(readFile(app / "update/update.ini"), list);
        for (int i = 0; i < 200 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(marker));
    }

    static XSession* x;
    static std::string startError;
    TempDir dir;
    fs::path app = dir.path() / "app";
    fs::path marker;
    std::string list, signature;
    ScriptedHttpServer server;
    std::unique_ptr<ChildProcess> updater;
    XSession::Window window = 0;
};

XSession* WindowE2eTest::x = nullptr;
std::string WindowE2eTest::startError;

// A request the server takes and does not answer: the close asks at once. Yes ends the updater
// with nothing changed and no temporary left; No waits on, and the run goes on when the answer
// comes.
struct StallCase
{
    const char* name;
    std::size_t stalled; // which request of the exchange stalls
    const char* key; // the answer to the question
    bool altF4; // closed from the keyboard (the window manager's Alt+F4), else from the title bar's way
};

class StalledRequest : public WindowE2eTest, public ::testing::WithParamInterface<StallCase>
{
};

TEST_P(StalledRequest, CloseAsksAtOnce)
{
    const StallCase& c = GetParam();
    std::vector<ScriptedHttpServer::Reply> script = wholeUpdate();
    ScriptedHttpServer::Reply& stalled = script[c.stalled];
    // The list waits whole; the file stops half way through its body.
    const std::size_t cut = c.stalled == 0 ? 0 : stalled.bytes.size() - kNewMain.size() / 2;
    stalled.released = stalled.bytes.substr(cut);
    stalled.bytes.resize(cut);
    server.addConnection(script);
    const auto before = tree(app);

    ASSERT_NO_FATAL_FAILURE(startAndPressNext());
    ASSERT_TRUE(requestsReach(c.stalled + 1));
    std::this_thread::sleep_for(200ms); // the client is waiting now

    if (c.altF4)
        x->activate(window);
    const auto asked = std::chrono::steady_clock::now();
    if (c.altF4)
        x->keys({ "alt+F4" });
    else
        x->requestClose(window);
    const auto question = box(kQuestionTitle, 5s);
    ASSERT_TRUE(question) << "no question";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("question_ms", int(took.count()));
    // Tens of milliseconds in a plain build; the margin is for sanitizer builds on a busy machine.
    // The fault this guards against held the close for good.
    EXPECT_LE(took, 3s);

    if (std::string(c.key) == "y") {
        answer(*question, "y");
        EXPECT_EQ(updater->waitExit(10s), 0);
        auto expected = before;
        if (c.stalled > 0)
            expected["update/temp_update.ini"] = summary(list); // the list had come
        // The journal of temporaries is the updater's own record and may stay; the temporaries
        // it names are gone.
        auto after = tree(app);
        after.erase("update/temp_files.lst");
        EXPECT_EQ(after, expected);
        EXPECT_FALSE(fs::exists(marker));
    } else {
        answer(*question, "n");
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(updater->running());
        EXPECT_FALSE(x->windows(updater->pid(), kWindowTitle).empty());
        server.release();
        expectUpdatedAndEnded();
        EXPECT_EQ(server.requests().size(), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledRequest,
    ::testing::Values(StallCase { "ListYes", 0, "y", false }, StallCase { "ListNo", 0, "n", true },
        StallCase { "DownloadYes", 3, "y", true }, StallCase { "DownloadNo", 3, "n", false }),
    [](const auto& info) { return std::string(info.param.name); });

// Clicks and keys on the buttons while a request waits change nothing: no going back, no second
// run. Behind the closing message the Next button tells the copying, disabled.
TEST_F(WindowE2eTest, ClicksAndKeysDuringARequestDoNothing)
{
    std::vector<ScriptedHttpServer::Reply> script = wholeUpdate();
    script[0].released = script[0].bytes;
    script[0].bytes.clear();
    server.addConnection(script);

    ASSERT_NO_FATAL_FAILURE(startAndPressNext());
    ASSERT_TRUE(requestsReach(1));
    x->click(on(kBack));
    x->click(on(kNext));
    x->keys({ "Return", "space", "shift+Tab", "Return", "space" });
    std::this_thread::sleep_for(300ms);
    server.release();

    const auto updated = box(kNoteTitle);
    ASSERT_TRUE(updated);
    x->screenshot(buildDir() / "update-window-e2e/updated-box.png");
    answer(*updated, "Return");
    EXPECT_EQ(updater->waitExit(10s), 0);
    EXPECT_EQ(readFile(app / "melvora.exe"), kNewMain);
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.connectionCount(), 1);
}

// A close asked as the request fails is not lost: whichever comes first, the question comes and
// its Yes ends the updater.
TEST_F(WindowE2eTest, CloseAsTheRequestFailsStillAsks)
{
    server.addConnection({ { "", false, 0ms, kNotFound } });

    ASSERT_NO_FATAL_FAILURE(startAndPressNext());
    ASSERT_TRUE(requestsReach(1));
    std::this_thread::sleep_for(200ms);
    x->requestClose(window);
    server.release();

    bool asked = false, failureTold = false;
    for (int i = 0; i < 500 && !asked; ++i) {
        if (const auto question = box(kQuestionTitle, 0ms)) {
            asked = true;
            answer(*question, "y");
        } else if (const auto failure = box(kErrorTitle, 0ms); failure && !failureTold) {
            failureTold = true;
            answer(*failure, "Return");
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(updater->waitExit(10s), 0);
}

// The close button pressed while the failure box is up: the question comes once it is answered.
TEST_F(WindowE2eTest, CloseDuringTheFailureBoxAsksOnceItIsAnswered)
{
    server.addConnection({ { "", false, 0ms, kNotFound } });

    ASSERT_NO_FATAL_FAILURE(startAndPressNext());
    ASSERT_TRUE(requestsReach(1));
    server.release();
    const auto failure = box(kErrorTitle);
    ASSERT_TRUE(failure);
    x->requestClose(window);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(box(kQuestionTitle, 0ms) == std::nullopt); // not over the failure box
    answer(*failure, "Return");

    const auto question = box(kQuestionTitle, 5s);
    ASSERT_TRUE(question) << "the close was dropped";
    answer(*question, "y");
    EXPECT_EQ(updater->waitExit(10s), 0);
}

} // namespace
