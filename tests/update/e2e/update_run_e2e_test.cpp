// The whole update run through the real window and HTTP client, against nginx serving a signed
// release made by update-publish.

#include "CurlHttpClient.h"
#include "FormUpdate.h"
#include "MessageBox.h"
#include "SafeFile.h"
#include "support/FileText.h"
#include "support/NginxServer.h"
#include "support/RunProgram.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/gui/UrlOpener.h"
#include "update/gui/FormWidgets.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The names renamed into watched folders, in the order it happened: every file the updater
// replaces lands by a rename.
class RenameWatch
{
public:
    // Non-blocking, so landed() can drain the queue and stop when it is empty instead of waiting
    // for another rename. Close-on-exec keeps the descriptor out of the programs started during a
    // test.
    RenameWatch()
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (!m_fd)
            throw std::runtime_error("inotify_init1 failed");
    }
    // `label` is put before each name seen in `dir`: "data/" turns songs.dat into
    // "data/songs.dat", and "" leaves the name bare. inotify does not look into subfolders, so
    // each folder needs its own call, made while the folder exists and before the run starts.
    // Files written in place leave no entry, because just IN_MOVED_TO is asked for.
    void watch(const fs::path& dir, const std::string& label)
    {
        const int wd = ::inotify_add_watch(m_fd.get(), dir.c_str(), IN_MOVED_TO);
        if (wd < 0)
            throw std::runtime_error("cannot watch " + dir.string());
        m_labels[wd] = label;
    }
    // Takes what is queued and adds it to the names from earlier calls, so the result is the whole
    // history since watch().
    std::vector<std::string> landed()
    {
        // Aligned because the bytes are read below through inotify_event pointers.
        alignas(inotify_event) char buf[65536];
        for (;;) {
            // One read can return many events, though not part of one. With the queue empty it
            // gives -1 at once, which ends the loop.
            const ssize_t n = ::read(m_fd.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                // `len` is the size of the name field with its zero padding, and 0 when the event
                // carries no name. The append stops at the first zero byte, so the padding does
                // not get into the string.
                if (ev->len > 0)
                    m_landed.push_back(m_labels[ev->wd] + ev->name);
                // Records vary in size: a 16-byte header and then the padded name. "readme.txt"
                // needs 11 bytes with its terminator and is padded to 16, so the next record
                // starts 32 bytes on.
                off += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
        return m_landed;
    }

private:
    upd::UniqueFd m_fd;
    // Events carry just the watch descriptor, so this map is what leads back to the folder's
    // label.
    std::map<int, std::string> m_labels;
    std::vector<std::string> m_landed;
};

// Position of the first match, or -1 when `s` is absent. Tests that compare positions first assert
// that the file and the record were found at all.
std::ptrdiff_t indexOf(const std::vector<std::string>& v, const std::string& s)
{
    const auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? -1 : it - v.begin();
}

// The length counts bytes, not characters, so UTF-8 or GBK bodies are measured correctly. No
// "Connection: close" is sent, so the connection may carry the next scripted answer too.
std::string okAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Older than the 2021-3-4 stamp that publish() gives the release, so a run starting from this
// record finds an update due.
const std::string kOldRecord = "[melvora.exe]\r\ndatetime=2020-1-1\r\n";

class UpdateE2eTest : public ::testing::Test
{
protected:
    // The order matters: publish() signs with the key pair, and config() needs both the public key
    // and the running server's address. What comes out is a signed release with three files, and
    // an installation holding older copies of two of them.
    void SetUp() override
    {
        const fs::path keys = dir.path() / "keys";
        fs::create_directories(keys);
        // -W makes a key without a password, so neither this call nor the later signing stops at a
        // prompt.
        ASSERT_EQ(
            testrun::run({ "minisign", "-G", "-W", "-p", (keys / "k.pub").string(), "-s", (keys / "k.sec").string() }),
            0);
        std::ifstream pub(keys / "k.pub");
        // The first line of a minisign public key file is a comment. The second read overwrites it
        // with the key itself.
        std::getline(pub, publicKey);
        std::getline(pub, publicKey);

        writeFile(release / "melvora.exe", "new main");
        writeFile(release / "data/songs.dat", "new songs");
        writeFile(release / "readme.txt", "fresh");
        // A failed ASSERT inside publish() returns from publish() alone. The wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(publish());

        // The root is "www" and the release lies in "www/dl", so the address /dl/ reaches the
        // release folder.
        server = std::make_unique<NginxServer>(dir.path() / "nginx", "root " + (dir.path() / "www").string() + ";");

        // The configured program does nothing but create this file, so its existence shows that
        // the program was started.
        marker = dir.path() / "started";
        const fs::path script = dir.path() / "start.sh";
        writeFile(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
        fs::permissions(script, fs::perms(0755));

        writeFile(app / "zerv.ini", config(script.string(), nginxAddress()));
        writeFile(app / "update/update.ini", kOldRecord);
        fs::create_directories(app / "update/data");
        writeFile(app / "melvora.exe", "old main");
        writeFile(app / "data/songs.dat", "old songs");
        // Run bits on the old program, so a test can check that its replacement keeps them.
        fs::permissions(app / "melvora.exe", fs::perms(0755));

        MessageBox::setTestMode(true);
        // The history is shared by the whole process; without the reset a test would count the
        // boxes of the one before it.
        MessageBox::resetHistory();
    }

    // update-publish over the release folder as it is now.
    void publish()
    {
        // Can be called again after a test changes the release folder. The stamp is the same each
        // time, which is why --allow-stamp-not-newer is passed. Files changed after the last call
        // no longer match the signed list, and some tests rely on that.
        const char* bin = std::getenv("TEST_BINARY_DIR");
        ASSERT_NE(bin, nullptr);
        ASSERT_EQ(testrun::run({ fs::path(bin).append("bin/update-publish").string(), release.string(), "--subsys",
                                   "list", "--sign", (dir.path() / "keys/k.sec").string(), "--stamp",
                                   "2021-3-4 5:06:07", "--allow-stamp-not-newer" },
                      dir.path() / "publish.log"),
            0)
            << readFile(dir.path() / "publish.log");
        // Kept in step with the last publish, so tests can compare the updater's files with it
        // byte for byte.
        list = readFile(release / "list.htm");
    }

    // zerv.ini of the program folder with the given "exe" and server address.
    std::string config(const std::string& exe, const std::string& address) const
    {
        // SubSys has to match the --subsys given to update-publish, and PublisherKey is the public
        // half of the key that signed the list.
        return "[zerv]\r\nSubSys=list\r\nexe=" + exe + "\r\nPublisherKey=" + publicKey
            + "\r\n[update]\r\nlocal=" + address + "\r\n";
    }
    std::string nginxAddress() const { return server->url("/dl/"); }

    // The number stored in each row of the file list, top to bottom. In these tests 1 stands on
    // files that were installed and 2 on one that failed.
    std::vector<int> marks(const TForm_Update& form) const
    {
        std::vector<int> m;
        for (int i = 0; i < FormWidgets(form).ListView_files->topLevelItemCount(); ++i)
            m.push_back(FormWidgets(form).ListView_files->topLevelItem(i)->data(0, Qt::UserRole).toInt());
        return m;
    }

    // The program runs in a process of its own, so its marker may appear after the run has ended.
    // Waits up to 200 times 25 ms, five seconds, with the event loop running.
    bool programStarted() const
    {
        for (int i = 0; i < 200 && !fs::exists(marker); ++i)
            QTest::qWait(25);
        return fs::exists(marker);
    }

    // Declared first because the paths below are built from it as members are initialised. The
    // server, declared last, is destroyed before this folder object.
    TempDir dir;
    fs::path release = dir.path() / "www/dl";
    fs::path app = dir.path() / "app";
    fs::path marker;
    std::string publicKey;
    std::string list;
    std::unique_ptr<NginxServer> server;
};

TEST_F(UpdateE2eTest, InstallsSignedReleaseAndStartsProgram)
{
    RenameWatch watch;
    watch.watch(app, "");
    watch.watch(app / "data", "data/");
    watch.watch(app / "update", "update/");

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    // The whole run happens inside click(), which is why the results can be checked right after
    // it.
    FormWidgets(form).btn_next->click();

    // Asserted first, so that lastShown() has a box to return.
    ASSERT_GE(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().title, QStringLiteral("提示"));
    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("程序已更新！"));
    EXPECT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(form.FileList(), (std::vector<std::string> { "melvora.exe", "data\\songs.dat", "readme.txt" }));
    EXPECT_EQ(marks(form), (std::vector<int> { 1, 1, 1 }));

    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    EXPECT_EQ(readFile(app / "data/songs.dat"), "new songs");
    EXPECT_EQ(readFile(app / "readme.txt"), "fresh");
    EXPECT_EQ(readFile(app / "melvora.exe.bak"), "old main");
    EXPECT_EQ(readFile(app / "data/songs.dat.bak"), "old songs");
    EXPECT_EQ(fs::status(app / "melvora.exe").permissions() & fs::perms::mask, fs::perms(0755));
    // The downloaded list is kept as temp_update.ini, and the same bytes become the new version
    // record.
    EXPECT_EQ(readFile(app / "update/temp_update.ini"), list);
    EXPECT_EQ(readFile(app / "update/update.ini"), list);

    // Backups first, then the installed files, and the version record only after all of them.
    const auto landed = watch.landed();
    // The record decides whether the next run finds an update due. Were it to land before the
    // files, a run broken off in between would leave old files that count as current.
    const auto record = indexOf(landed, "update/update.ini");
    ASSERT_GE(record, 0) << ::testing::PrintToString(landed);
    for (const std::string name : { "melvora.exe", "data/songs.dat", "readme.txt" }) {
        const auto installed = indexOf(landed, name);
        ASSERT_GE(installed, 0) << name;
        EXPECT_LT(installed, record) << name;
        EXPECT_GT(installed, indexOf(landed, "data/songs.dat.bak")) << name;
        EXPECT_GT(installed, indexOf(landed, "melvora.exe.bak")) << name;
    }

    EXPECT_TRUE(programStarted());
    EXPECT_FALSE(form.isVisible());
}

TEST_F(UpdateE2eTest, FileAlteredOnServerIsNotInstalled)
{
    // 21 bytes where the signed list says 5 ("fresh"), so the failure is told as a wrong size.
    writeFile(release / "readme.txt", "altered after signing");
    writeFile(app / "readme.txt", "old readme");

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    // One bad file does not hold back the others: the first two are installed, and only the third
    // row is marked as failed.
    EXPECT_EQ(marks(form), (std::vector<int> { 1, 1, 2 }));
    EXPECT_EQ(readFile(app / "readme.txt"), "old readme");
    EXPECT_EQ(readFile(app / "melvora.exe"), "new main");
    ASSERT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().icon, MessageBox::Icon::Warning);
    EXPECT_EQ(MessageBox::lastShown().title, QStringLiteral("错误提示"));
    EXPECT_EQ(
        MessageBox::lastShown().text, QStringLiteral("以下文件未能更新，请稍后再试：\nreadme.txt（文件大小不符）"));
    // Left for the next try.
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
    // The program is started even though a file failed.
    EXPECT_TRUE(programStarted());
}

// Each failed name with its reason; past twenty names, the count of the rest.
TEST_F(UpdateE2eTest, FailureBoxGivesReasons)
{
    // Adds f10.dat to f39.dat, which with the three files from SetUp makes 33 in the list.
    for (int i = 0; i < 30; ++i)
        writeFile(release / ("f" + std::to_string(10 + i) + ".dat"), "file " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(publish());
    writeFile(release / "readme.txt", "altered after signing");
    // Starts at 1, so f10.dat stays on the server. The 29 files removed here and the altered
    // readme.txt make 30 failures, ten more than the box names.
    for (int i = 1; i < 30; ++i)
        fs::remove(release / ("f" + std::to_string(10 + i) + ".dat"));

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    ASSERT_EQ(MessageBox::shownCount(), 1);
    const QStringList lines = MessageBox::lastShown().text.split(u'\n');
    // The heading, twenty names and the closing line with the count of the rest: 1 + 20 + 1.
    ASSERT_EQ(lines.size(), 22) << MessageBox::lastShown().text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("以下文件未能更新，请稍后再试："));
    EXPECT_TRUE(lines.contains(QStringLiteral("f11.dat（服务器未提供此文件）")));
    EXPECT_FALSE(lines.contains(QStringLiteral("f10.dat（服务器未提供此文件）")));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("……等"))) << lines.last().toStdString();
    EXPECT_EQ(readFile(app / "f10.dat"), "file 0");
}

TEST_F(UpdateE2eTest, UpToDateClosesWithoutQuestion)
{
    // The record is now the published list itself, so there is nothing newer to fetch.
    writeFile(app / "update/update.ini", list);

    auto client = std::make_unique<upd::CurlHttpClient>();
    // The form takes ownership of the client. This pointer is kept to look at the connection
    // afterwards and is valid only while the form lives.
    upd::CurlHttpClient* http = client.get();
    TForm_Update form(std::move(client), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    ASSERT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().title, QStringLiteral("提示"));
    EXPECT_EQ(
        MessageBox::lastShown().text, QStringLiteral("程序已最新,不需要更新！如果依然搜不到歌曲,请到留言板发布此信息"));
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(http->connected());
    EXPECT_EQ(readFile(app / "melvora.exe"), "old main");
    EXPECT_FALSE(fs::exists(app / "update/melvora.exe"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateE2eTest, MissingListFailsCheckAndStaysOnPageOne)
{
    // Just the list is gone. nginx still runs and answers, so this is a refused file and not a
    // failed connection.
    fs::remove(release / "list.htm");

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    ASSERT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("取得升级信息出错！"));
    // Pages count from zero. The button is back to its usual text and enabled, so the user can try
    // again from here.
    EXPECT_EQ(FormWidgets(form).Notebook_step->currentIndex(), 1);
    EXPECT_EQ(FormWidgets(form).btn_next->text(), QStringLiteral("下一步"));
    EXPECT_TRUE(FormWidgets(form).btn_next->isEnabled());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr); // no wait cursor left behind
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
}

// The updater asks for each name as its raw GBK bytes; update-publish serves each file under
// them, so plain nginx delivers Chinese names, nested folders included.
TEST_F(UpdateE2eTest, ChineseNamesPublishedByTheToolInstallFromNginx)
{
    writeFile(release / "歌曲.dat", "songs in Chinese");
    writeFile(release / "数据/子目录/说明.txt", "nested notes");
    ASSERT_NO_FATAL_FAILURE(publish());

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    // The three files from SetUp and the two added here.
    EXPECT_EQ(form.FileList().size(), 5u);
    EXPECT_EQ(marks(form), (std::vector<int> { 1, 1, 1, 1, 1 }));
    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("程序已更新！"));
    EXPECT_EQ(readFile(app / "歌曲.dat"), "songs in Chinese");
    EXPECT_EQ(readFile(app / "数据/子目录/说明.txt"), "nested notes");
    EXPECT_EQ(readFile(app / "update/update.ini"), readFile(release / "list.htm"));
    EXPECT_TRUE(programStarted());
}

// The release ships a zerv.ini that names another program: that one starts, read after the copies.
TEST_F(UpdateE2eTest, ShippedConfigStartsTheProgramItNames)
{
    // A marker of its own, so the test can tell which of the two programs was started.
    const fs::path otherMarker = dir.path() / "other-started";
    const fs::path other = dir.path() / "other.sh";
    writeFile(other, "#!/bin/sh\ntouch '" + otherMarker.string() + "'\n");
    fs::permissions(other, fs::perms(0755));
    // Replaces the installed zerv.ini, so it carries the same key and server address and differs
    // only in "exe".
    const std::string shipped = config(other.string(), nginxAddress());
    writeFile(release / "zerv.ini", shipped);
    ASSERT_NO_FATAL_FAILURE(publish());

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("程序已更新！"));
    EXPECT_EQ(readFile(app / "zerv.ini"), shipped);
    for (int i = 0; i < 200 && !fs::exists(otherMarker); ++i)
        QTest::qWait(25);
    EXPECT_TRUE(fs::exists(otherMarker));
    EXPECT_FALSE(fs::exists(marker));
}

// A program new to the installation, shipped as a "#!" script, is started: it got the run bits.
TEST_F(UpdateE2eTest, NewScriptShippedIsStarted)
{
    const fs::path newMarker = dir.path() / "new-started";
    writeFile(release / "run.sh", "#!/bin/sh\ntouch '" + newMarker.string() + "'\n");
    // Names the script where it will be installed. That path does not exist until the run has
    // copied it there.
    writeFile(release / "zerv.ini", config((app / "run.sh").string(), nginxAddress()));
    ASSERT_NO_FATAL_FAILURE(publish());

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    FormWidgets(form).btn_next->click();

    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("程序已更新！"));
    EXPECT_NE(fs::status(app / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    for (int i = 0; i < 200 && !fs::exists(newMarker); ++i)
        QTest::qWait(25);
    EXPECT_TRUE(fs::exists(newMarker));
}

// "exe" that names no file and no address: nothing is started, and no address is made up.
TEST_F(UpdateE2eTest, ExeNamingNothingStartsNothing)
{
    for (const char* exe : { "melvora.exe", "www.example.org", "" }) {
        SCOPED_TRACE(exe);
        writeFile(app / "zerv.ini", config(exe, nginxAddress()));
        // The round before left the new list as the record. Without putting the old one back, the
        // next round would end as up to date and never reach the start of the program.
        writeFile(app / "update/update.ini", kOldRecord);
        MessageBox::resetHistory();
        UrlOpener opener;

        TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
        form.show();
        FormWidgets(form).btn_next->click();

        EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("程序已更新！"));
        QTest::qWait(50); // a queued open would arrive now
        // The message is built only when the check fails, so first() is not called on an empty
        // list.
        EXPECT_TRUE(opener.urls.isEmpty()) << opener.urls.first().toString().toStdString();
        EXPECT_FALSE(form.isVisible());
    }
}

// A server that takes the request and never answers: the close question is the way out. Yes ends
// the request at once and the updater with every file whole.
TEST_F(UpdateE2eTest, StalledDownloadEndsOnYes)
{
    writeFile(app / "readme.txt", "old readme");
    // The signed list, its signature, the list again; then the first file (8 bytes as listed) stops
    // half way: more than listed would end it at once.
    const std::string signature = readFile(release / "list.htm.minisig");
    ScriptedHttpServer stall;
    // Four answers on one connection, used in order. The last announces 8 bytes, sends the 4 of
    // "new " and holds back "main", so the client is left waiting in the middle of the body.
    stall.addConnection({ { okAnswer(list) }, { okAnswer(signature) }, { okAnswer(list) },
        { "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnew ", false, {}, "main" } });
    writeFile(app / "zerv.ini", config(marker.string(), stall.url("/dl/")));
    // Set before the click, because the question comes up while click() is still running.
    MessageBox::setNextAnswer(MessageBox::Yes);

    auto client = std::make_unique<upd::CurlHttpClient>();
    upd::CurlHttpClient* http = client.get();
    TForm_Update form(std::move(client), app.string() + "/");
    form.show();
    bool asked = false;
    QTimer poll;
    // click() does not return while the download stalls, so the close has to come from a timer
    // served by the event loop that runs meanwhile. The fourth request is the file itself. `asked`
    // keeps later ticks from closing again.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (stall.requests().size() == 4 && !asked) {
            asked = true;
            form.close(); // the title bar's close button, Alt+F4
        }
    });
    poll.start(10);
    FormWidgets(form).btn_next->click();
    poll.stop();

    ASSERT_TRUE(asked);
    ASSERT_EQ(MessageBox::shownCount(), 1);
    const MessageBox::Shown question = MessageBox::lastShown();
    EXPECT_TRUE(question.yesNo);
    EXPECT_EQ(question.icon, MessageBox::Icon::Question);
    EXPECT_EQ(question.title, QStringLiteral("信息提示"));
    EXPECT_EQ(question.text, QStringLiteral("正在下载文件，要退出吗？"));
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(http->connected());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Nothing half-written, nothing installed, the record kept, nothing started.
    std::vector<std::string> below;
    for (const auto& e : fs::directory_iterator(app / "update"))
        below.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before comparing.
    std::sort(below.begin(), below.end());
    // "data" and update.ini were put there by SetUp, the other two by the run. No partly
    // downloaded melvora.exe is among them.
    EXPECT_EQ(below, (std::vector<std::string> { "data", "temp_files.lst", "temp_update.ini", "update.ini" }));
    EXPECT_EQ(readFile(app / "readme.txt"), "old readme");
    EXPECT_EQ(readFile(app / "melvora.exe"), "old main");
    EXPECT_EQ(readFile(app / "update/update.ini"), kOldRecord);
    QTest::qWait(50);
    EXPECT_FALSE(fs::exists(marker));
}

// No goes on waiting; when the answer comes, the run goes on.
TEST_F(UpdateE2eTest, StalledCheckGoesOnOnNo)
{
    // Newer than the release's 2021-3-4 stamp, so the run ends as up to date once the list is
    // checked. No file is asked for, and two scripted answers are enough.
    writeFile(app / "update/update.ini", "[melvora.exe]\r\ndatetime=2030-1-1\r\n");
    ScriptedHttpServer stall;
    // The first answer sends nothing and holds back the whole list until release(). The signature
    // follows without a wait.
    stall.addConnection({ { "", false, {}, okAnswer(list) }, { okAnswer(readFile(release / "list.htm.minisig")) } });
    writeFile(app / "zerv.ini", config(marker.string(), stall.url("/dl/")));
    MessageBox::setNextAnswer(MessageBox::No);

    TForm_Update form(std::make_unique<upd::CurlHttpClient>(), app.string() + "/");
    form.show();
    bool asked = false, answered = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (stall.requests().size() == 1 && !asked) {
            asked = true;
            form.close();
            EXPECT_TRUE(form.isVisible()); // still waiting
            // Released only after close() has come back with the No, so the question is sure to
            // have been asked during the wait.
            stall.release();
            answered = true;
        }
    });
    poll.start(10);
    FormWidgets(form).btn_next->click();
    poll.stop();

    // Shows that the timer got through the close and the release, not just that click() returned.
    ASSERT_TRUE(answered);
    const QList<MessageBox::Shown> shown = MessageBox::allShown();
    // The question first, then the outcome of the check that went on after it.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].text, QStringLiteral("正在下载文件，要退出吗？"));
    EXPECT_EQ(shown[1].text, QStringLiteral("程序已最新,不需要更新！如果依然搜不到歌曲,请到留言板发布此信息"));
    EXPECT_EQ(readFile(app / "update/temp_update.ini"), list);
    EXPECT_FALSE(form.isVisible()); // the up-to-date outcome closes it
}

} // namespace
