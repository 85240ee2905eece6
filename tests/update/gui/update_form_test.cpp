// The wizard window: configuration shown at start, server selection, page and button states,
// the close question, the view operations the update run relies on, design and pictures.

#include "AppError.h"
#include "Failures.h"
#include "FormUpdate.h"
#include "Gauge.h"
#include "Gbk.h"
#include "MessageBox.h"
#include "Pictures.h"
#include "support/TempDir.h"
#include "support/gui/UrlOpener.h"
#include "support/update/FakeHttp.h"
#include "update/gui/FormWidgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// An earlier run's quit asked the application loop to end; with none running, that would end the
// next real box's own loop at once. A loop run to its end clears it.
void clearEarlierQuit()
{
    // Queued before exec, because exec blocks and the exit has to come from inside its loop.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// Gives the GBK bytes of a UTF-8 literal. Text without a GBK form throws, so a wrong literal stops
// the test instead of putting damaged bytes into the configuration.
std::string gbk(std::string_view utf8)
{
    const auto bytes = upd::gbk::fromUtf8(utf8);
    if (!bytes)
        throw std::invalid_argument("no GBK form");
    return *bytes;
}

QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QStringList itemTexts(const QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// Gives each test a folder of its own, a window over it and a fake HTTP client. Members are
// destroyed in reverse order, so the widget pointers go first, then the form, and the folder last,
// after the window that works in it.
class FormTest : public ::testing::Test
{
protected:
    // The history of shown boxes is shared by the whole program. It is cleared on both sides of a
    // test so that shownCount and lastShown speak of that test's boxes alone.
    void SetUp() override { MessageBox::resetHistory(); }
    void TearDown() override { MessageBox::resetHistory(); }

    void writeConfig(std::string_view utf8) { dir.write("zerv.ini", gbk(utf8)); }

    // A test that needs a configuration calls writeConfig first, as the list and the address are
    // filled from zerv.ini while the window is built. A second call in one test replaces the
    // window, and `http` and `ui` then point into the new one; references to the old window are
    // dead.
    TForm_Update& open()
    {
        auto client = std::make_unique<FakeHttp>();
        // every request fails unless a test answers it
        client->answer = [](const std::string&) -> std::string { throw upd::HttpError("no server in this test"); };
        // Taken before the client is moved into the form, because the test goes on steering the
        // fake through this pointer while the form holds it.
        http = client.get();
        form = std::make_unique<TForm_Update>(std::move(client), dir.str());
        ui = std::make_unique<FormWidgets>(*form);
        return *form;
    }

    TempDir dir;
    FakeHttp* http = nullptr;
    std::unique_ptr<TForm_Update> form;
    std::unique_ptr<FormWidgets> ui;
};

const char* const kTwoServers = "[zerv]\n"
                                "SubSys=melvora\n"
                                "[update]\n"
                                "电信服务器=http://cn.example/upd/\n"
                                "backup=http://backup.example/\n";

// --- Configuration at start ---------------------------------------------------------------

struct ConfigCase
{
    // Becomes the suffix of the test's name, where googletest accepts letters, digits and
    // underscores and wants no name twice.
    const char* name;
    std::optional<const char*> config; // UTF-8, written as GBK; nullopt: no zerv.ini
    QStringList servers;
    QString url;
    std::string subSys;
};

class ConfigAtStart : public FormTest, public ::testing::WithParamInterface<ConfigCase>
{
};

TEST_P(ConfigAtStart, FillsListAddressAndSubSys)
{
    const ConfigCase& c = GetParam();
    if (c.config)
        writeConfig(*c.config);
    TForm_Update& f = open();

    EXPECT_EQ(itemTexts(ui->ListBox_servers), c.servers);
    EXPECT_EQ(ui->Edt_url->text(), c.url);
    EXPECT_EQ(f.SubSysName, c.subSys);
    EXPECT_EQ(f.AppPath, dir.str());
    EXPECT_TRUE(ui->ListBox_servers->selectedItems().isEmpty());
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 0);
    EXPECT_EQ(MessageBox::shownCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigAtStart,
    ::testing::Values(ConfigCase { "OrderKeptChineseNames",
                          "[zerv]\nSubSys=melvora\n[update]\n电信服务器=http://a.example/\n网通=http://b.example/\n"
                          "alpha=http://c.example/\n",
                          { q("电信服务器"), q("网通"), "alpha" }, "http://a.example/", "melvora" },
        ConfigCase { "EqualsInsideValue", "[update]\nS1=http://h.example/get?a=b=c\n", { "S1" },
            "http://h.example/get?a=b=c", "" },
        ConfigCase { "OtherLetterCase", "[ZERV]\nsubsys=Melvora\n[UPDATE]\nOne=http://o.example/\n", { "One" },
            "http://o.example/", "Melvora" },
        ConfigCase { "ServersSectionAbsent", "[zerv]\nSubSys=x\n", {}, "", "x" },
        ConfigCase { "NoConfigFile", std::nullopt, {}, "", "" },
        ConfigCase { "FirstValueEmpty", "[update]\nA=\nB=http://b.example/\n", { "A", "B" }, "", "" },
        ConfigCase { "QuotedValue", "[update]\nA=\"http://q.example/\"\n", { "A" }, "http://q.example/", "" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormTest, UnreadableConfigReportsAndStillOpens)
{
    // The link points to itself, so opening it fails with a loop error. This also works when the
    // tests run as root, whom a removed read permission would not stop.
    std::filesystem::create_symlink("zerv.ini", dir.path() / "zerv.ini"); // exists, cannot be opened
    TForm_Update& f = open();

    // A file that cannot be read is reported, unlike a missing one: the NoConfigFile case above
    // expects no box at all.
    ASSERT_EQ(MessageBox::shownCount(), 1);
    const MessageBox::Shown box = MessageBox::lastShown();
    EXPECT_EQ(box.icon, MessageBox::Icon::Critical);
    EXPECT_EQ(box.title, QCoreApplication::applicationName());
    EXPECT_FALSE(box.yesNo);
    EXPECT_EQ(ui->ListBox_servers->count(), 0);

    f.show();
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(ui->btn_next->text(), q("下一步"));
}

// --- Server selection ---------------------------------------------------------------------

struct SelectCase
{
    const char* name;
    int row;
    const char* configAfterStart; // nullptr: unchanged
    QString url;
};

class SelectServer : public FormTest, public ::testing::WithParamInterface<SelectCase>
{
};

TEST_P(SelectServer, ReadsAddressOfSelectedName)
{
    const SelectCase& c = GetParam();
    writeConfig(kTwoServers);
    open();
    if (c.configAfterStart)
        writeConfig(c.configAfterStart);
    // Differs from every expected address, so a selection that leaves the field alone cannot pass.
    ui->Edt_url->setText("typed by the user");

    ui->ListBox_servers->setCurrentRow(c.row);

    EXPECT_EQ(ui->Edt_url->text(), c.url);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectServer,
    ::testing::Values(SelectCase { "ChineseName", 0, nullptr, "http://cn.example/upd/" },
        SelectCase { "SecondEntry", 1, nullptr, "http://backup.example/" },
        SelectCase { "ValueChangedAfterStart", 1, "[update]\nbackup=http://moved.example/\n", "http://moved.example/" },
        SelectCase { "NameGoneAfterStart", 0, "[update]\nbackup=http://backup.example/\n", "http://" },
        SelectCase { "FileGoneAfterStart", 1, "", "http://" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormTest, NameThatIsNotValidGbkIsReadBackByItsBytes)
{
    // Written directly and not through writeConfig, because the byte 0xFF is not valid UTF-8 and
    // the name could not pass the conversion to GBK.
    dir.write("zerv.ini", "[update]\nbad\xff\x01name=http://raw.example/\nok=http://ok.example/\n");
    open();
    // The window starts with the address of row 0 already in the field. Going to row 1 first puts
    // ok.example there, so the check proves that the odd name was really looked up again.
    ui->ListBox_servers->setCurrentRow(1);
    ui->ListBox_servers->setCurrentRow(0);
    EXPECT_EQ(ui->Edt_url->text(), "http://raw.example/");
}

TEST_F(FormTest, KeyboardAndMouseChangeSelection)
{
    writeConfig(kTwoServers);
    TForm_Update& f = open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));

    QListWidget* list = ui->ListBox_servers;
    // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to the
    // list itself. The window has to be shown before this, or the rows may not be laid out yet.
    const QPoint second = list->visualItemRect(list->item(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(ui->Edt_url->text(), "http://backup.example/");

    // Overwrites the address so that the Up key has something to replace; the move from row 1 to
    // row 0 must bring back the first server's address.
    ui->Edt_url->setText("typed");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(ui->Edt_url->text(), "http://cn.example/upd/");
}

TEST_F(FormTest, FocusArrivingInListChangesNoAddress)
{
    writeConfig(kTwoServers);
    TForm_Update& f = open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    ui->Edt_url->setText("http://typed.example/");

    // When focus arrives, Qt may make the first row current without selecting it. That must not
    // count as choosing a server, or tabbing through the window would wipe an address the user
    // typed.
    ui->ListBox_servers->setFocus(Qt::TabFocusReason);

    EXPECT_TRUE(ui->ListBox_servers->selectedItems().isEmpty());
    EXPECT_EQ(ui->Edt_url->text(), "http://typed.example/");
}

// --- Pages and buttons --------------------------------------------------------------------

TEST_F(FormTest, PagesDriveTheButtons)
{
    TForm_Update& f = open();
    EXPECT_FALSE(ui->btn_pre->isEnabled());
    EXPECT_TRUE(ui->btn_next->isEnabled());
    EXPECT_EQ(ui->btn_next->text(), q("下一步"));

    f.goToNextPage();
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 1);
    EXPECT_TRUE(ui->btn_pre->isEnabled());

    f.goToNextPage(); // past the last page: stays
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 1);

    // Only the window knows the captions of the run's phases.
    struct PhaseCase
    {
        upd::Phase phase;
        const char* caption;
        bool enabled;
    };
    // Download and Install lock the button while the run works, and Done and Check release it.
    // Check comes last, so it also has to undo the caption and state of the phases before it.
    for (const PhaseCase& c : { PhaseCase { upd::Phase::Download, "正下载文件..", false },
             PhaseCase { upd::Phase::Install, "复制新文件..", false }, PhaseCase { upd::Phase::Done, "完成升级", true },
             PhaseCase { upd::Phase::Check, "下一步", true } }) {
        f.phaseChanged(c.phase);
        EXPECT_EQ(ui->btn_next->text(), q(c.caption));
        EXPECT_EQ(ui->btn_next->isEnabled(), c.enabled) << c.caption;
    }
    // Leaves the button locked with the download caption. The change to page 0 alone has to
    // restore it, as no further phaseChanged call follows.
    f.phaseChanged(upd::Phase::Download);
    ui->Notebook_step->setCurrentIndex(0);
    EXPECT_FALSE(ui->btn_pre->isEnabled());
    EXPECT_TRUE(ui->btn_next->isEnabled());
    EXPECT_EQ(ui->btn_next->text(), q("下一步"));
}

TEST_F(FormTest, EnterPressesTheFocusedButton)
{
    MessageBox::setTestMode(true);
    writeConfig(kTwoServers);
    TForm_Update& f = open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    // The Return key below acts on whatever holds the focus, so the test first makes sure that
    // showing the window gave it to Next.
    ASSERT_EQ(QApplication::focusWidget(), ui->btn_next);

    QTest::keyClick(ui->btn_next, Qt::Key_Return);
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 1);
    EXPECT_EQ(http->requests, (std::vector<std::string> { "http://cn.example/upd/melvora.htm" }));

    ui->btn_pre->setFocus();
    QTest::keyClick(ui->btn_pre, Qt::Key_Enter);
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 0);
}

class BackButton : public FormTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(BackButton, DisconnectsGoesBackAndReenablesNext)
{
    TForm_Update& f = open();
    // Runs once with a disconnect that works and once with one that throws. The way back must be
    // the same in both, since otherwise a broken connection would hold the user on page 1.
    http->disconnectThrows = GetParam();
    f.goToNextPage();
    // Puts the Next button into its locked state with the copying caption, so the checks below
    // show that going back really resets it.
    f.phaseChanged(upd::Phase::Install);

    QTest::mouseClick(ui->btn_pre, Qt::LeftButton);

    EXPECT_EQ(http->disconnects, 1);
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 0);
    EXPECT_EQ(ui->btn_next->text(), q("下一步"));
    EXPECT_TRUE(ui->btn_next->isEnabled());
    EXPECT_FALSE(ui->btn_pre->isEnabled());
    EXPECT_EQ(MessageBox::shownCount(), 0); // a failing disconnect is not reported
}

INSTANTIATE_TEST_SUITE_P(DisconnectFails, BackButton, ::testing::Bool());

// --- Closing ------------------------------------------------------------------------------

struct CloseCase
{
    const char* name;
    bool connected;
    // Stays empty where no box is expected, so that no prepared answer is left over.
    std::optional<MessageBox::Button> answer;
    bool asked;
    bool closes;
};

class CloseQuestion : public FormTest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(CloseQuestion, AsksOnlyWhileConnected)
{
    const CloseCase& c = GetParam();
    TForm_Update& f = open();
    f.show();
    http->isConnected = c.connected;
    if (c.answer)
        MessageBox::setNextAnswer(*c.answer);

    // QWidget::close returns false when the window refuses the close event, so the answer No has
    // to give false here and leave the window visible.
    EXPECT_EQ(f.close(), c.closes);

    EXPECT_EQ(f.isVisible(), !c.closes);
    ASSERT_EQ(MessageBox::shownCount(), c.asked ? 1 : 0);
    if (c.asked) {
        const MessageBox::Shown box = MessageBox::lastShown();
        EXPECT_EQ(box.icon, MessageBox::Icon::Question);
        EXPECT_EQ(box.title, q("信息提示"));
        EXPECT_EQ(box.text, q("正在下载文件，要退出吗？"));
        EXPECT_TRUE(box.yesNo);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseQuestion,
    ::testing::Values(CloseCase { "NotConnected", false, std::nullopt, false, true },
        CloseCase { "ConnectedYes", true, MessageBox::Yes, true, true },
        CloseCase { "ConnectedNo", true, MessageBox::No, true, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormTest, RunsOwnCloseAsksNothingOnceDisconnected)
{
    TForm_Update& f = open();
    f.show();
    f.closeWindow();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(MessageBox::shownCount(), 0);
}

TEST_F(FormTest, QuitNowNeverAsks)
{
    TForm_Update& f = open();
    f.show();
    // This is the state in which close() asks its question, as CloseQuestion shows; quitNow has to
    // go past it.
    http->isConnected = true;
    f.quitNow();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(MessageBox::shownCount(), 0);
}

// --- The run through the window -----------------------------------------------------------

TEST_F(FormTest, NextUsesTypedAddressAndAFailedCheckWaitsOnPageOne)
{
    writeConfig(kTwoServers);
    std::filesystem::create_directory(dir.path() / "update");
    TForm_Update& f = open();
    f.show();
    ui->Edt_url->setText("http://typed.example/dir");

    QTest::mouseClick(ui->btn_next, Qt::LeftButton);

    ASSERT_FALSE(http->requests.empty());
    EXPECT_EQ(http->requests.front(), "http://typed.example/dir/melvora.htm");
    EXPECT_EQ(ui->Edt_url->text(), "http://typed.example/dir/");
    EXPECT_TRUE(f.isVisible());
    ASSERT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().text, q("取得升级信息出错！"));
    // The failed check leaves the window on the progress page with both buttons enabled, so the
    // user can try again or go back to choose another server.
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 1);
    EXPECT_TRUE(ui->btn_pre->isEnabled());
    EXPECT_TRUE(ui->btn_next->isEnabled());
    EXPECT_EQ(ui->btn_next->text(), q("下一步"));
}

// While a request waits the window stays painted, but its controls take no clicks or keys.
TEST_F(FormTest, ControlsTakeNoInputWhileARequestWaits)
{
    writeConfig(kTwoServers);
    std::filesystem::create_directory(dir.path() / "update");
    TForm_Update& f = open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    int requests = 0;
    // Runs inside the click on Next further down, so all input sent from here arrives while the
    // run is still on the stack. A second request would mean that one of these inputs started
    // another run; it throws at once, which keeps the test from nesting deeper and shows up in the
    // count.
    http->answer = [&](const std::string&) -> std::string {
        if (++requests > 1)
            throw upd::HttpError("a second run");
        http->isConnected = true;
        EXPECT_TRUE(http->waiting());
        QTest::mouseClick(ui->btn_pre, Qt::LeftButton);
        ui->btn_next->setFocus();
        QTest::keyClick(ui->btn_next, Qt::Key_Return);
        QTest::mouseClick(ui->btn_next, Qt::LeftButton);
        QTest::keyClicks(ui->Edt_url, "typed");
        // Asked again after the input: the request is still told to go on, so none of the clicks
        // and keys has stopped it. The untouched disconnect count shows that the Back button did
        // not react.
        EXPECT_TRUE(http->waiting());
        EXPECT_EQ(http->disconnects, 0);
        EXPECT_EQ(ui->Notebook_step->currentIndex(), 1);
        EXPECT_EQ(ui->Edt_url->text(), "http://cn.example/upd/");
        throw upd::HttpError("404");
    };

    QTest::mouseClick(ui->btn_next, Qt::LeftButton);

    EXPECT_EQ(requests, 1);
    EXPECT_EQ(MessageBox::shownCount(), 1);
    // and once the run is over they take input again
    QTest::mouseClick(ui->btn_pre, Qt::LeftButton);
    EXPECT_EQ(ui->Notebook_step->currentIndex(), 0);
}

// A close asked while a request is under way but cannot be asked about (here: as the request
// fails) is not lost: it is taken once the failure box is answered, and asks while the failed
// request's connection stays open.
struct LateCloseCase
{
    const char* name;
    bool connectedAfterFailure;
    std::optional<MessageBox::Button> answer;
    bool asked;
    bool closes;
};

class CloseAsARequestFails : public FormTest, public ::testing::WithParamInterface<LateCloseCase>
{
};

TEST_P(CloseAsARequestFails, IsTakenOnceTheFailureIsTold)
{
    const LateCloseCase& c = GetParam();
    writeConfig(kTwoServers);
    std::filesystem::create_directory(dir.path() / "update");
    TForm_Update& f = open();
    f.show();
    std::optional<bool> closedDuringRun;
    http->answer = [&](const std::string&) -> std::string {
        // Closes the window from within the request, while the click on Next has not returned. The
        // answer is kept in an optional, so a request that was never made differs from a refused
        // close.
        closedDuringRun = f.close();
        http->isConnected = c.connectedAfterFailure;
        throw upd::HttpError("404");
    };
    // Answers are used in the order the boxes appear. The failure box comes first and needs one of
    // its own, or it would use up the answer meant for the close question.
    MessageBox::setNextAnswer(MessageBox::Ok); // the failure box
    if (c.answer)
        MessageBox::setNextAnswer(*c.answer);

    QTest::mouseClick(ui->btn_next, Qt::LeftButton);

    // The close is refused for the moment and remembered. Whether the window goes is decided after
    // the failure box, which is why visibility is checked at the end.
    EXPECT_EQ(closedDuringRun, false);
    QStringList texts;
    for (const MessageBox::Shown& box : MessageBox::allShown())
        texts << box.text;
    QStringList expected { q("取得升级信息出错！") };
    if (c.asked)
        expected << q("正在下载文件，要退出吗？");
    // Compares the whole sequence, so a question asked before the failure is told, or one box too
    // many, also fails the test.
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(f.isVisible(), !c.closes);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseAsARequestFails,
    ::testing::Values(LateCloseCase { "ConnectionGoneCloses", false, std::nullopt, false, true },
        LateCloseCase { "ConnectedYesCloses", true, MessageBox::Yes, true, true },
        LateCloseCase { "ConnectedNoStays", true, MessageBox::No, true, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormTest, UpToDateClosesTheWindowWithoutAsking)
{
    writeConfig(kTwoServers);
    std::filesystem::create_directory(dir.path() / "update");
    TForm_Update& f = open();
    f.show();
    http->answer = [&](const std::string&) -> std::string {
        http->isConnected = true; // kept open until the run disconnects
        // A date this old leaves nothing to update, so the run ends with its notice after the
        // check.
        return "[melvora.exe]\ndatetime=1900-1-1\n";
    };

    QTest::mouseClick(ui->btn_next, Qt::LeftButton);

    EXPECT_FALSE(f.isVisible());
    // The fake was left connected, a state in which a close would ask. The run has to disconnect
    // before it closes the window, and this is what keeps the notice the only box.
    EXPECT_GE(http->disconnects, 1);
    ASSERT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().title, q("提示"));
    EXPECT_FALSE(MessageBox::lastShown().yesNo);
}

// Behind the run's closing message the Next button still tells the copying and takes no click:
// the run is not over until the message is answered. Looked at while the real box is up.
TEST_F(FormTest, CopyingCaptionStaysBehindTheClosingMessage)
{
    struct Case
    {
        const char* list;
        const char* title;
    };
    // An empty list installs nothing and is "updated"; a listed file without a publisher key fails.
    for (const Case& c : { Case { "", "提示" }, Case { "[a.dat]\ndatetime=2030-1-1\n", "错误提示" } }) {
        SCOPED_TRACE(c.title);
        // The round before ended with the updater quitting, and the real box of this round runs an
        // event loop that such a quit would end at once.
        clearEarlierQuit();
        MessageBox::resetHistory();
        writeConfig(kTwoServers);
        std::filesystem::create_directories(dir.path() / "update");
        TForm_Update& f = open();
        f.show();
        http->answer = [&](const std::string&) { return std::string(c.list); };
        QString boxTitle, caption;
        std::optional<bool> enabled;
        // Repeats instead of firing once, because the moment at which the box appears is not known
        // and a single early shot would find none.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // `enabled` also serves as the mark that the box was seen: ticks before the box find
            // nothing to read, and later ones must not overwrite what was recorded.
            if (!box || enabled)
                return;
            boxTitle = box->windowTitle();
            caption = ui->btn_next->text();
            enabled = ui->btn_next->isEnabled();
            box->accept();
        });
        poll.start(5);
        // A real box is needed because it blocks the run, which lets the timer look at the button
        // behind it. Test mode is switched back on right after the click so that later tests do
        // not wait for a user.
        MessageBox::setTestMode(false);
        QTest::mouseClick(ui->btn_next, Qt::LeftButton);
        MessageBox::setTestMode(true);
        poll.stop();

        EXPECT_EQ(boxTitle, q(c.title));
        EXPECT_EQ(caption, q("复制新文件.."));
        EXPECT_EQ(enabled, false);
        EXPECT_FALSE(f.isVisible()); // and the updater ends
    }
}

// The failure box with 3,000 names stays on the screen, its button within reach.
TEST(FailureBox, LongListFitsTheScreen)
{
    std::vector<upd::FailedFile> failed;
    for (int i = 0; i < 3000; ++i)
        failed.push_back(
            { "数据\\第" + std::to_string(i) + "首歌曲的名字相当长的文件.dat", upd::RowFailure::HttpStatus });
    const std::string text = upd::failureBoxText(failed);
    QRect shown, button;
    clearEarlierQuit();
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ends only this callback and not the test. The rectangles then stay empty, which the
        // isEmpty check below reports.
        ASSERT_NE(box, nullptr);
        shown = box->frameGeometry();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        button = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
        ok->click();
    });
    MessageBox::setTestMode(false);
    MessageBox::ok(nullptr, MessageBox::Icon::Warning, QStringLiteral("错误提示"), QString::fromStdString(text));
    MessageBox::setTestMode(true);

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(screen.contains(shown)) << shown.height() << " px high on a screen of " << screen.height();
    EXPECT_TRUE(screen.contains(button));
}

// --- View operations ----------------------------------------------------------------------

TEST_F(FormTest, AddressBytes)
{
    TForm_Update& f = open();

    f.setUrlBytes(gbk("http://例子.example/更新/"));
    EXPECT_EQ(ui->Edt_url->text(), q("http://例子.example/更新/"));
    EXPECT_EQ(f.urlBytes(), gbk("http://例子.example/更新/"));

    // 0xFF starts no GBK character, so the shown text cannot be turned back into these bytes. The
    // form has to keep the original bytes beside the text and return them as long as the field is
    // not edited.
    f.setUrlBytes("http://h.example/\xff/"); // not GBK: kept byte for byte while unchanged
    EXPECT_EQ(f.urlBytes(), "http://h.example/\xff/");

    // An edit makes the kept bytes obsolete, so the address now has to come from the text in the
    // field, encoded as GBK.
    ui->Edt_url->setText(q("http://中文.example/"));
    EXPECT_EQ(f.urlBytes(), gbk("http://中文.example/"));

    ui->Edt_url->setText(q("http://h.example/\U0001F600")); // no GBK form
    // Without a GBK form the text is returned as UTF-8: U+1F600 becomes the four bytes F0 9F 98
    // 80.
    EXPECT_EQ(f.urlBytes(), "http://h.example/\xF0\x9F\x98\x80");
}

TEST_F(FormTest, GaugeKeepsProgressWithinMaximum)
{
    TForm_Update& f = open();
    EXPECT_EQ(ui->Gauge_process->maximum(), 100);
    EXPECT_EQ(ui->Gauge_process->value(), 0);

    f.setGaugeMax(2000);
    f.setGaugePos(1);
    EXPECT_EQ(ui->Gauge_process->value(), 1);
    f.setGaugePos(2000);
    // A plain QProgressBar resets itself when its value falls outside a new range. Here 2000 of
    // 2000 has to become 100 of 100, so a finished download still reads as full when the maximum
    // shrinks.
    f.setGaugeMax(100); // lowering the maximum cuts the progress instead of clearing the gauge
    EXPECT_EQ(ui->Gauge_process->value(), 100);
    EXPECT_EQ(ui->Gauge_process->text(), "100%");
}

// The percentage must stay readable over the bar: light text on blue, dark text on cream.
TEST(GaugeLook, TextContrastsWithWhatLiesBelow)
{
    struct Case
    {
        int value;
        QColor ground;
        QColor text;
    };
    for (const Case& c : { Case { 0, QColor(0xff, 0xfb, 0xf0), Qt::black }, Case { 100, Qt::blue, Qt::white } }) {
        Gauge g;
        // The size the gauge has in the window, so the percentage is drawn as the user sees it.
        g.resize(305, 19);
        g.setRange(0, 100);
        g.setValue(c.value);
        const QImage img = g.grab().toImage();
        bool ground = false, text = false;
        // Looks at the middle of the gauge, columns 100 to 204 around the centre near 152 and
        // clear of the border rows, where the percentage is drawn. One pixel of the exact colour
        // is enough for each flag, so smoothed glyph edges do no harm.
        for (int x = 100; x < 205; ++x) {
            for (int y = 2; y < 17; ++y) {
                const QColor px = img.pixelColor(x, y);
                ground |= px == c.ground;
                text |= px == c.text;
            }
        }
        EXPECT_TRUE(ground) << c.value;
        EXPECT_TRUE(text) << c.value;
    }
}

TEST_F(FormTest, RowsCarryMarks)
{
    TForm_Update& f = open();
    // The mark is kept as a number in the item's user data beside its icon. The test reads both,
    // since a right number with a wrong picture would still mislead the user.
    const auto markOf = [&](int row) { return ui->ListView_files->topLevelItem(row)->data(0, Qt::UserRole).toInt(); };
    const auto imageOf
        = [&](int row) { return ui->ListView_files->topLevelItem(row)->icon(0).pixmap(pictures::kMarkSize).toImage(); };

    EXPECT_EQ(f.addRow("取得要升级的文件...", upd::Mark::Busy), 0);
    f.clearRows();
    EXPECT_EQ(ui->ListView_files->topLevelItemCount(), 0);

    // addRow returns the index that setRowMark takes later. After clearRows the count starts again
    // at 0, so indexes from an earlier list must not be kept.
    EXPECT_EQ(f.addRow("melvora.exe", upd::Mark::None), 0);
    EXPECT_EQ(f.addRow("数据\\歌曲.dat", upd::Mark::None), 1);
    EXPECT_EQ(ui->ListView_files->topLevelItem(1)->text(0), q("数据\\歌曲.dat"));
    EXPECT_EQ(markOf(0), int(upd::Mark::None));

    f.setRowMark(0, upd::Mark::Done);
    f.setRowMark(1, upd::Mark::Failed);
    f.setRowMark(7, upd::Mark::Done); // no such row: nothing happens
    EXPECT_EQ(markOf(0), int(upd::Mark::Done));
    EXPECT_EQ(markOf(1), int(upd::Mark::Failed));
    // Icons have no comparison of their own, so both are drawn to images at the same size. Done
    // uses picture 1 and Failed picture 2, so the order of pictures::marks() has to stay as it is.
    EXPECT_EQ(imageOf(0), pictures::marks()[1].pixmap(pictures::kMarkSize).toImage());
    EXPECT_EQ(imageOf(1), pictures::marks()[2].pixmap(pictures::kMarkSize).toImage());
}

TEST_F(FormTest, MessageMapsIcon)
{
    TForm_Update& f = open();
    f.message(upd::MsgIcon::Warning, "提示", "程序已更新！");
    const MessageBox::Shown box = MessageBox::lastShown();
    EXPECT_EQ(box.icon, MessageBox::Icon::Warning);
    EXPECT_EQ(box.title, q("提示"));
    EXPECT_EQ(box.text, q("程序已更新！"));
    EXPECT_FALSE(box.yesNo);
}

TEST_F(FormTest, StartProgramTakesEachKindItsWay)
{
    TForm_Update& f = open();
    // Has to exist before the first startProgram call, as it collects the addresses that would
    // otherwise go to the desktop.
    UrlOpener opener;
    TempDir work;
    const auto script = work.write("start.sh", "#!/bin/sh\necho started > started.txt\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const QString before = QDir::currentPath();
    // The script writes to a relative path, so started.txt appears in this folder only if the
    // program is started in the current folder.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(work.path().string())));

    using Kind = upd::ProgramStart::Kind;
    f.startProgram({ Kind::Execute, script.string() });
    // The space and the number sign belong to the file name, so the path has to be turned into a
    // local file URL. Parsed as an address, ` #1.txt` would lose its last part to the fragment,
    // which is just what `#top` is meant to be in the next call.
    f.startProgram({ Kind::OpenFile, "/srv/歌曲 #1.txt" });
    f.startProgram({ Kind::OpenAddress, "http://example.org/a b?c=1#top" });

    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(opener.urls,
        (QList<QUrl> {
            QUrl::fromLocalFile(q("/srv/歌曲 #1.txt")), QUrl(QStringLiteral("http://example.org/a b?c=1#top")) }));
    // The program runs on its own after the start, so its file is waited for: at most 200 times 50
    // ms, that is 10 seconds, and less as soon as the file is there.
    for (int i = 0; i < 200 && !work.exists("started.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(work.exists("started.txt")); // in the current folder
}

// Only the window knows the captions; none of them is clipped, and the button keeps its right edge.
TEST_F(FormTest, NextCaptionsFitTheirButton)
{
    TForm_Update& f = open();
    f.show();
    for (upd::Phase phase : { upd::Phase::Check, upd::Phase::Download, upd::Phase::Install, upd::Phase::Done }) {
        f.phaseChanged(phase);
        const QString text = ui->btn_next->text();
        QStyleOptionButton option;
        option.initFrom(ui->btn_next);
        option.text = text;
        // The part of the button the style leaves for its label, without frame and padding;
        // comparing with the full width would let a clipped caption pass.
        const QRect room = ui->btn_next->style()->subElementRect(QStyle::SE_PushButtonContents, &option, ui->btn_next);
        EXPECT_LE(ui->btn_next->fontMetrics().horizontalAdvance(text), room.width()) << text.toStdString();
        // QRect::right() is left plus width minus 1, here 450. A longer caption therefore has to
        // widen the button to the left, and it may go no further than 8 pixels past the right edge
        // of btn_pre: 306 in the design, so 314 at the least.
        EXPECT_EQ(ui->btn_next->geometry().right(), 376 + 75 - 1);
        EXPECT_GE(ui->btn_next->geometry().left(), ui->btn_pre->geometry().right() + 8);
    }
    // After the wider captions the button has to shrink back to its place in the design, not keep
    // the largest width it had.
    f.phaseChanged(upd::Phase::Check);
    EXPECT_EQ(ui->btn_next->geometry(), QRect(376, 248, 75, 25));
}

TEST(AppErrorTest, TextEndsInOneFullStop)
{
    MessageBox::resetHistory();
    for (const char* text : { "cannot read zerv.ini", "cannot read zerv.ini.", "cannot read zerv.ini..." }) {
        // A missing stop is added, a single one is kept, and a row of three is cut to one, so all
        // three texts must read the same.
        showApplicationError(nullptr, QString::fromUtf8(text));
        EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("cannot read zerv.ini.")) << text;
    }
    MessageBox::resetHistory();
}

// --- Design -------------------------------------------------------------------------------

TEST_F(FormTest, WindowFrame)
{
    TForm_Update& f = open();
    EXPECT_EQ(f.objectName(), "Form_Update");
    EXPECT_EQ(f.windowTitle(), q("Melvora在线升级"));
    EXPECT_EQ(f.size(), QSize(468, 279));
    // Equal limits mean that the user cannot resize the window, which the fixed positions checked
    // below rely on.
    EXPECT_EQ(f.minimumSize(), f.maximumSize());
    const Qt::WindowFlags flags = f.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(f.font().pixelSize(), 12);
    EXPECT_FALSE(f.windowIcon().isNull());
    EXPECT_EQ(ui->Notebook_step->count(), 2);
    EXPECT_EQ(ui->Notebook_step->widget(0)->objectName(), "Default");
    EXPECT_EQ(ui->Notebook_step->widget(1)->objectName(), "nextpage");
}

TEST_F(FormTest, ComponentsByNameAndPlace)
{
    TForm_Update& f = open();
    const struct
    {
        const char* name;
        QRect geometry;
    } components[] = {
        { "Image1", { 8, 8, 115, 229 } },
        { "Notebook_step", { 131, 8, 332, 231 } },
        { "ListBox_servers", { 2, 23, 327, 161 } },
        { "GroupBox1", { 1, 183, 329, 47 } },
        { "Edt_url", { 80, 16, 241, 20 } },
        { "ListView_files", { 16, 32, 305, 150 } },
        { "Gauge_process", { 16, 192, 305, 19 } },
        { "btn_pre", { 232, 248, 75, 25 } },
        { "btn_next", { 376, 248, 75, 25 } },
    };
    for (const auto& c : components) {
        SCOPED_TRACE(c.name);
        // Asked for as plain QWidget because the components differ in type. geometry() counts from
        // the parent widget, so a component on a page or in a group box is placed from that
        // container's corner and not from the window's.
        const QWidget* widget = formChild<QWidget>(f, c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), c.geometry);
    }
    EXPECT_EQ(ui->Label1->text(), q("选择服务器："));
    EXPECT_EQ(ui->Label2->text(), q("服务器地址："));
    EXPECT_EQ(ui->Label3->text(), q("升级进度："));
    EXPECT_EQ(ui->Label2->parentWidget(), ui->GroupBox1);
    EXPECT_TRUE(ui->GroupBox1->title().isEmpty());
    EXPECT_EQ(ui->btn_pre->text(), q("上一步"));

    EXPECT_EQ(ui->ListBox_servers->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(ui->ListView_files->columnCount(), 1);
    EXPECT_EQ(ui->ListView_files->headerItem()->text(0), q("文件名"));
    EXPECT_FALSE(ui->ListView_files->rootIsDecorated());
    EXPECT_TRUE(ui->Gauge_process->isTextVisible());
}

TEST_F(FormTest, ServerRowsAreTwelvePixelsHigh)
{
    writeConfig(kTwoServers);
    TForm_Update& f = open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    EXPECT_EQ(ui->ListBox_servers->visualItemRect(ui->ListBox_servers->item(0)).height(), 12);
    // Row 1 starts exactly where row 0 ends, so there is no spacing between the rows.
    EXPECT_EQ(ui->ListBox_servers->visualItemRect(ui->ListBox_servers->item(1)).top(), 12);
}

TEST_F(FormTest, KeyboardOrderFollowsShownPage)
{
    writeConfig(kTwoServers);
    TForm_Update& f = open();
    f.show();
    f.activateWindow();
    // QApplication::focusWidget() is null while no window of the program is active, so being
    // exposed is not enough here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    EXPECT_EQ(QApplication::focusWidget(), ui->btn_next); // FormShow

    // Starts at `from`, presses Tab n times, each time on the widget that holds the focus by then,
    // and returns where the focus ended.
    const auto tabs = [&](QWidget* from, int n) {
        from->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < n; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return QApplication::focusWidget();
    };
    EXPECT_EQ(tabs(ui->btn_next, 1), ui->ListBox_servers);
    EXPECT_EQ(tabs(ui->btn_next, 2), ui->Edt_url);
    EXPECT_EQ(tabs(ui->btn_next, 3), ui->btn_next); // btn_pre disabled on page 0

    f.goToNextPage();
    // On page 1 btn_pre is enabled and joins the ring, while the server list and the address drop
    // out with their page: btn_pre, btn_next, ListView_files and back to btn_pre after three
    // steps.
    EXPECT_EQ(tabs(ui->btn_pre, 1), ui->btn_next);
    EXPECT_EQ(tabs(ui->btn_pre, 2), ui->ListView_files);
    EXPECT_EQ(tabs(ui->btn_pre, 3), ui->btn_pre);
}

TEST(Pictures, ThreeDistinctMarks)
{
    const QList<QIcon> marks = pictures::marks();
    ASSERT_EQ(marks.size(), 3);
    QList<QImage> images;
    for (const QIcon& icon : marks) {
        ASSERT_FALSE(icon.isNull());
        EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
        QImage image = icon.pixmap(pictures::kMarkSize).toImage();
        EXPECT_EQ(image.size(), QSize(16, 16));
        int drawn = 0;
        // Counts the pixels that are not fully transparent. An icon can be valid and have the
        // right size and still show nothing, so more than 20 of the 256 pixels have to be drawn.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(drawn, 20) << "blank mark";
        images << image;
    }
    // All three pairs are compared, since two differing neighbours would still allow the first and
    // the last to be the same.
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(images[1], images[2]);
    EXPECT_NE(images[0], images[2]);
}

TEST(Pictures, SidePictureIsDrawn)
{
    const QImage image = pictures::sidePicture().toImage();
    // The size of Image1 in the design, so the picture fills its label without scaling or a gap.
    ASSERT_EQ(image.size(), QSize(115, 229));
    // opaque background, and more than one colour
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 255);
    EXPECT_NE(image.pixel(2, 2), image.pixel(57, 50));
}

} // namespace

// Boxes are answered at once instead of waiting for a click.
class BoxesInTestMode : public testing::Environment
{
    // Googletest calls this once before the first test. Tests that need a real box switch the mode
    // off for themselves and have to switch it on again.
    void SetUp() override { MessageBox::setTestMode(true); }
};
// An environment has to be registered before RUN_ALL_TESTS starts, and the initializer of a
// namespace-scope variable does that without touching main. Googletest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] const auto* const boxesInTestMode = testing::AddGlobalTestEnvironment(new BoxesInTestMode);
