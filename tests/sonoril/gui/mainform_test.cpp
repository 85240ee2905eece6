/*
 * Drives the tray window through its menu items and the player's signals, with fakes in place of
 * sound and notices, and checks what a user would notice: player calls, notices, boxes and the end
 * of the program. A test builds a Tray, triggers actions by object name, emits the player's
 * signals itself, then reads the fakes' records and the history kept by MessageBox. A box for the
 * player's error signal waits for the event loop, so events are processed before it is looked for.
 * The icon picture, the wait for the icon's place and the about box are also tested without the
 * window.
 */
#include "Fakes.h"
#include "MessageBox.h"
#include "Settings.h"
#include "Tfrmabout.h"
#include "Tmainform.h"
#include "TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

using radio::State;

namespace {

const QString kTitle = QStringLiteral("Ondaro友情提示");

// The window with a fake player and notifier, stations on a host of its own.
struct Tray
{
    Tray()
    {
        // Has to come before the window is built: the address function handed to it keeps a copy
        // of the settings, so a later change here would not reach it.
        settings.streamHost = QStringLiteral("radio.test");
        auto notifierOwned = std::make_unique<FakeNotifier>();
        // The window takes over both fakes, so their plain addresses are noted before the move
        // empties the owners.
        notifier = notifierOwned.get();
        auto playerOwned = std::make_unique<FakePlayer>();
        player = playerOwned.get();
        form = std::make_unique<Tmainform>(
            std::move(playerOwned), [s = settings](int n) { return s.stationUrl(n); }, std::move(notifierOwned));
        form->setAboutBoxFactory([this] {
            auto box
                = std::make_unique<Tfrmabout>(QStringLiteral("author.test"), QUrl(QStringLiteral("http://home.test/")));
            about = box.get();
            return box;
        });
        // The history is shared by the whole process. Clearing it last lets a test count from
        // zero, whatever earlier tests or the set-up showed.
        MessageBox::resetHistory();
    }

    // Triggers the command without opening the menu; a disabled action would do nothing. The
    // ASSERT leaves only this helper, so after an unknown name the calling test goes on.
    void choose(const char* item)
    {
        QAction* action = form->findChild<QAction*>(QString::fromLatin1(item));
        ASSERT_NE(action, nullptr) << item;
        action->trigger();
    }

    radio::Settings settings;
    FakeNotifier* notifier = nullptr;
    // Turns null when the window deletes the player, which is how the exit test sees that it was
    // released.
    QPointer<FakePlayer> player;
    std::unique_ptr<Tmainform> form;
    QPointer<Tfrmabout> about; // made by the window on first use
};

// Building the window is enough for the icon and the first notice. That notice is why later tests
// expect a count of 2 after a single state change.
TEST(Mainform, StartsHiddenWithTrayIconAndStartNotice)
{
    Tray t;
    EXPECT_EQ(t.form->objectName(), "mainform");
    EXPECT_EQ(t.form->windowTitle(), "mainform");
    EXPECT_EQ(t.form->size(), QSize(783, 540));
    EXPECT_FALSE(t.form->isVisible());
    EXPECT_TRUE(t.about.isNull()); // made when first asked for

    QSystemTrayIcon* icon = t.form->trayIcon();
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->toolTip(), "Ondaro");
    EXPECT_FALSE(icon->icon().isNull());
    EXPECT_EQ(icon->contextMenu(), t.form->trayMenu());

    EXPECT_EQ(t.notifier->shown, 1);
    EXPECT_EQ(
        t.notifier->current, (Notice { kTitle, QStringLiteral("Ondaro已最小化至托盘。\r您可右击托盘图标进行操作。") }));
    // Starting the program plays nothing until a station is chosen.
    EXPECT_TRUE(t.player->calls.isEmpty());
}

TEST(Mainform, MenuItemsInOrder)
{
    struct Item
    {
        const char* name;
        const char* caption; // nullptr: separator
    };
    const Item expected[] = {
        { "N1", "中央人民广播电台一套" },
        { "N2", "中央人民广播电台二套" },
        { "N3", "中央人民广播电台三套" },
        { "N4", "中央人民广播电台四套" },
        { "N5", "中央人民广播电台五套" },
        { "N6", "中央人民广播电台六套" },
        { "N7", "中央人民广播电台七套" },
        { "N8", "中央人民广播电台八套" },
        { "N14", nullptr },
        { "N13", "广播停止" },
        { "N9", nullptr },
        { "N11", "说明..." },
        { "N12", nullptr },
        { "N10", "退出" },
    };
    Tray t;
    const QList<QAction*> actions = t.form->trayMenu()->actions();
    // The list includes the separators: 11 commands and 3 separators make 14. A different size
    // stops the test before the loop indexes past the end.
    ASSERT_EQ(actions.size(), qsizetype(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(actions[qsizetype(i)]->objectName(), expected[i].name);
        EXPECT_EQ(actions[qsizetype(i)]->isSeparator(), expected[i].caption == nullptr);
        if (expected[i].caption) {
            EXPECT_EQ(actions[qsizetype(i)]->text(), QString::fromUtf8(expected[i].caption));
        }
    }
    EXPECT_EQ(t.form->trayMenu()->defaultAction(), nullptr);
}

TEST(Mainform, StationItemsHandTheirAddressToThePlayer)
{
    Tray t;
    for (int n = 1; n <= 8; ++n) {
        const std::string item = "N" + std::to_string(n);
        t.choose(item.c_str());
        EXPECT_EQ(t.player->calls.last(), QStringLiteral("setSource rtsp://radio.test:554/encoder/cnr%1").arg(n));
    }
    // last() alone would miss an extra call made before it; eight calls for eight items rule that
    // out.
    EXPECT_EQ(t.player->calls.size(), 8);
}

TEST(Mainform, SecondStationAndStopGoStraightToThePlayer)
{
    Tray t;
    t.choose("N13"); // stop is given whatever the state, also before anything played
    t.choose("N2");
    t.choose("N5");
    t.choose("N5"); // the station already playing is handed over again
    t.choose("N13");
    // Comparing the whole list shows that no stop is slipped in between two stations: the change
    // from one to the next is left to the player.
    EXPECT_EQ(t.player->calls,
        (QStringList { "stop", "setSource rtsp://radio.test:554/encoder/cnr2",
            "setSource rtsp://radio.test:554/encoder/cnr5", "setSource rtsp://radio.test:554/encoder/cnr5", "stop" }));
    EXPECT_EQ(MessageBox::shownCount(), 0);
}

TEST(Mainform, StateChangesBecomeNotices)
{
    struct Case
    {
        State state;
        const char* text; // nullptr: the notice on display stays
    };
    const Case cases[] = {
        { State::Connecting, "连接中...\r可右击托盘图标进行操作。" },
        { State::Buffering, "缓冲中\r可右击托盘图标进行操作。" },
        { State::Playing, "开始播放\r可右击托盘图标进行操作。" },
        { State::Stopped, nullptr },
        { State::Failed, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        // A new window for each row, so the count starts at 1 and a state without a notice is
        // compared with the start notice.
        Tray t;
        const Notice before = t.notifier->current;
        // The fake player emits nothing of its own; the tests play that part.
        emit t.player->stateChanged(State::Failed, c.state); // the old state plays no part
        if (c.text) {
            EXPECT_EQ(t.notifier->current, (Notice { kTitle, QString::fromUtf8(c.text) }));
            EXPECT_EQ(t.notifier->shown, 2);
        } else {
            EXPECT_EQ(t.notifier->current, before);
            EXPECT_EQ(t.notifier->shown, 1);
        }
    }
}

TEST(Mainform, QuickStateChangesLeaveOnlyTheLaterNotice)
{
    Tray t;
    emit t.player->stateChanged(State::Stopped, State::Connecting);
    emit t.player->stateChanged(State::Connecting, State::Buffering);
    EXPECT_EQ(t.notifier->current.text, QStringLiteral("缓冲中\r可右击托盘图标进行操作。"));
    emit t.player->stateChanged(State::Buffering, State::Playing);
    emit t.player->stateChanged(State::Playing, State::Stopped); // stopping shows nothing: "playing" stays up
    EXPECT_EQ(t.notifier->current.text, QStringLiteral("开始播放\r可右击托盘图标进行操作。"));
    // The start notice, connecting, buffering and playing make 4; stopping added none.
    EXPECT_EQ(t.notifier->shown, 4);
}

// While the tray menu is open, notices wait: the latest one comes once it has closed, unless a
// command chosen from it brought a newer one.
TEST(Mainform, NoticesWaitWhileTheMenuIsOpen)
{
    const QString buffering = QStringLiteral("缓冲中\r可右击托盘图标进行操作。");
    const QString playing = QStringLiteral("开始播放\r可右击托盘图标进行操作。");
    Tray t;
    QMenu* menu = t.form->trayMenu();
    const int before = t.notifier->shown;

    // popup() returns at once, where exec() would hold the test until the menu closed.
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(menu->isVisible());
    emit t.player->stateChanged(State::Failed, State::Connecting);
    emit t.player->stateChanged(State::Connecting, State::Buffering);
    // Gives a notice that was merely queued the chance to appear, so the check below does not pass
    // too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(t.notifier->shown, before) << "a notice came over the open menu";
    menu->hide();
    QCoreApplication::processEvents();
    // Two states came while the menu was open but only one notice follows: buffering took the
    // place of connecting.
    EXPECT_EQ(t.notifier->shown, before + 1);
    EXPECT_EQ(t.notifier->current.text, buffering);

    // The menu closes for a command whose own notice comes at once: the held one is stale.
    menu->popup(QPoint(10, 10));
    emit t.player->stateChanged(State::Failed, State::Connecting);
    menu->hide();
    // Arrives after the menu has closed but before the event loop runs, as the notice of a chosen
    // command would. It displaces the held "connecting", so the total is before + 2 and not before
    // + 3.
    emit t.player->stateChanged(State::Buffering, State::Playing);
    QCoreApplication::processEvents();
    EXPECT_EQ(t.notifier->shown, before + 2);
    EXPECT_EQ(t.notifier->current.text, playing);
}

TEST(Mainform, AboutBoxOpensClosesAndReopensWithoutTouchingThePlayer)
{
    Tray t;
    t.choose("N3");
    emit t.player->stateChanged(State::Buffering, State::Playing);
    const QStringList playing = t.player->calls;

    t.choose("N11");
    EXPECT_TRUE(t.about->isVisible());
    t.choose("N11"); // already open: stays open, brought to the front
    EXPECT_TRUE(t.about->isVisible());
    EXPECT_TRUE(t.about->close());
    EXPECT_FALSE(t.about->isVisible());
    EXPECT_FALSE(t.form->isVisible());
    t.choose("N11");
    EXPECT_TRUE(t.about->isVisible());

    EXPECT_EQ(t.player->calls, playing);
    EXPECT_EQ(t.notifier->current.text, QStringLiteral("开始播放\r可右击托盘图标进行操作。"));
    QSignalSpy closed(t.form.get(), &Tmainform::closed);
    EXPECT_EQ(closed.count(), 0); // closing the box is not closing the program
}

TEST(Mainform, PlayerErrorShowsStopBoxAndMenuStaysUsable)
{
    Tray t;
    t.choose("N1");
    emit t.player->error(QStringLiteral("无法连接到服务器"));
    // The box for an error signal comes up on a turn of the event loop, not inside the emit.
    QCoreApplication::processEvents();
    ASSERT_EQ(MessageBox::shownCount(), 1);
    const MessageBox::Shown box = MessageBox::lastShown();
    EXPECT_EQ(box.icon, MessageBox::Icon::Critical);
    EXPECT_EQ(box.title, QStringLiteral("sonoril"));
    // The window puts a full stop after the player's text.
    EXPECT_EQ(box.text, QStringLiteral("无法连接到服务器."));
    EXPECT_FALSE(box.yesNo);

    t.choose("N4");
    t.choose("N13");
    // mid(1) leaves out the call made by N1 before the error.
    EXPECT_EQ(t.player->calls.mid(1), (QStringList { "setSource rtsp://radio.test:554/encoder/cnr4", "stop" }));
}

// Lists the message boxes on screen once everything pending is done. Deferred deletions are sent
// explicitly because processEvents() alone does not carry them out here. A box returned earlier
// may therefore be deleted by a later call, so a test that keeps one across calls holds it in a
// QPointer.
std::vector<QMessageBox*> openBoxes()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes.push_back(box);
    }
    return boxes;
}

// One outage, one box: retries that fail again, in the same words or others, leave the box
// that is up as it is, and one the user has answered stays answered. Sound that plays again or
// a command of the user ends the outage.
TEST(Mainform, AnOutageShowsOneBoxWhateverItsRetriesReport)
{
    const QString noOutput = QStringLiteral("没有找到可用的音频输出设备，声音无法播放");
    const QString refused = QStringLiteral("Failed to connect: Connection refused");
    Tray t;
    t.choose("N1");
    emit t.player->error(noOutput);
    ASSERT_EQ(openBoxes().size(), 1u);
    const QPointer<QMessageBox> box = openBoxes().front();
    // Each round plays one failed retry. The texts include the first one again and one repeated
    // after another, so neither a change of words nor a return to old ones may touch the open box.
    for (const QString& text : { refused, noOutput, refused, QStringLiteral("Failed to connect: Timeout") }) {
        emit t.player->stateChanged(State::Failed, State::Connecting);
        emit t.player->stateChanged(State::Connecting, State::Failed);
        emit t.player->error(text);
        ASSERT_EQ(openBoxes().size(), 1u) << text.toStdString();
        EXPECT_EQ(openBoxes().front(), box.data()) << "the box was replaced after " << text.toStdString();
        EXPECT_EQ(box->text(), noOutput + u'.');
    }
    EXPECT_EQ(MessageBox::shownCount(), 1);

    // Answered: the rest of this outage adds none.
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(openBoxes().empty());
    emit t.player->error(refused);
    EXPECT_TRUE(openBoxes().empty()) << "an answered outage came back with a box";

    // Sound again: the next failure is a new outage.
    emit t.player->stateChanged(State::Buffering, State::Playing);
    emit t.player->error(noOutput);
    ASSERT_EQ(openBoxes().size(), 1u);
    EXPECT_EQ(MessageBox::shownCount(), 2);

    // A command during an outage: its failure is news, told in the box that is up.
    const QPointer<QMessageBox> second = openBoxes().front();
    // The command makes the next failure worth telling although a box is still open. The same box
    // gets the new text, so no second one is stacked on it.
    t.choose("N2");
    emit t.player->error(refused);
    ASSERT_EQ(openBoxes().size(), 1u);
    EXPECT_EQ(openBoxes().front(), second.data());
    EXPECT_EQ(second->text(), refused + u'.');
    second->close();
    t.choose("N13");
    emit t.player->error(noOutput);
    EXPECT_EQ(openBoxes().size(), 1u) << "a failure after an answered box and a new command";
    // One box for the first outage, one for the second and one after N13. Rewriting the open box
    // after N2 does not count as showing another.
    EXPECT_EQ(MessageBox::shownCount(), 3);
}

// The error box holds nothing up: commands go on while it is open, and sound that plays again
// closes it.
TEST(Mainform, ErrorBoxBlocksNothingAndGoesWhenSoundPlays)
{
    Tray t;
    t.choose("N1");
    emit t.player->error(QStringLiteral("没有找到可用的音频输出设备，声音无法播放"));
    ASSERT_EQ(openBoxes().size(), 1u);
    QMessageBox* box = openBoxes().front();
    EXPECT_EQ(box->text(), QStringLiteral("没有找到可用的音频输出设备，声音无法播放."));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("sonoril"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    // A modal box would keep input from the rest of the program. The application is asked as well,
    // in case something other than this box had become modal.
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    t.choose("N13");
    t.choose("N2");
    EXPECT_EQ(t.player->calls.mid(1), (QStringList { "stop", "setSource rtsp://radio.test:554/encoder/cnr2" }));

    emit t.player->stateChanged(State::Buffering, State::Playing);
    EXPECT_TRUE(openBoxes().empty());

    // Exit with a box up: the program ends and takes the box with it.
    emit t.player->error(QStringLiteral("a third fault"));
    ASSERT_EQ(openBoxes().size(), 1u);
    QSignalSpy closed(t.form.get(), &Tmainform::closed);
    t.choose("N10");
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(openBoxes().empty());
}

TEST(Mainform, AboutBoxIsMadeOnFirstUse)
{
    Tray t;
    int made = 0;
    QPointer<Tfrmabout> box;
    // Replaces the factory set by Tray, so t.about stays null in this test and `box` is watched
    // instead.
    t.form->setAboutBoxFactory([&] {
        ++made;
        auto about = std::make_unique<Tfrmabout>(QStringLiteral("a.test"), QUrl());
        box = about.get();
        return about;
    });
    EXPECT_EQ(made, 0);
    t.choose("N11");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    box->close();
    t.choose("N11");
    EXPECT_TRUE(box->isVisible());
    // Closing only hides the box, and the second N11 shows the same one again without another call
    // of the factory.
    EXPECT_EQ(made, 1);
    t.form.reset();
    EXPECT_TRUE(box.isNull()); // it goes with the window
}

TEST(TrayIconPicture, DrawnSquareAtTheSizeAskedFor)
{
    const QIcon icon = sonorilIcon();
    ASSERT_FALSE(icon.isNull());
    struct Case
    {
        QSize asked;
        // The shorter side of what was asked: 22 by 30 gives 22, 64 by 48 gives 48.
        int side;
    };
    // Trays hand out slots that are not square (trayer: 22 by 30); the picture is not stretched.
    for (const Case& c : { Case { { 16, 16 }, 16 }, Case { { 22, 30 }, 22 }, Case { { 64, 48 }, 48 } }) {
        SCOPED_TRACE(c.side);
        const QImage image = icon.pixmap(c.asked).toImage();
        EXPECT_EQ(image.size(), QSize(c.side, c.side));
        EXPECT_GT(qAlpha(image.pixel(c.side / 2, c.side / 2)), 0); // drawn, not blank
    }
}

// The tray host docks an icon some time after it is shown; until then Qt reports it at the origin.
TEST(IconPlacement, StartNoticeWaitsForTheIconsPlace)
{
    struct Case
    {
        const char* name;
        int unplacedPolls; // -1: never placed
        QRect placedAt;
    };
    const Case cases[] = {
        { "placed at once", 0, QRect(1001, 1, 22, 30) },
        { "docked after a few polls", 3, QRect(1001, 1, 22, 30) },
        { "a host that never docks", -1, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QObject context;
        int polls = 0;
        QRect seenAtCall;
        int calls = 0;
        auto geometry = [&]() -> QRect {
            ++polls;
            // With 3 unplaced polls, the first three answers lie at the origin and the fourth is
            // the real place. The rectangle at the origin has a size, so size alone cannot tell
            // that an icon is docked.
            if (c.unplacedPolls < 0 || polls <= c.unplacedPolls)
                return QRect(0, 0, 22, 22);
            return c.placedAt;
        };
        // 300 bounds the wait, so a host that never docks the icon still gets its callback. The
        // callback asks for the geometry once more, and that call is counted in `polls` too.
        whenIconPlaced(&context, geometry, 300, [&] {
            ++calls;
            seenAtCall = geometry();
        });
        if (c.unplacedPolls == 0) {
            // An icon already in place gets its callback before whenIconPlaced returns, with no
            // event loop in between.
            EXPECT_EQ(calls, 1); // no wait at all
        }
        // Waiting this way keeps the event loop running, which the later polls need.
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 5000));
        QTest::qWait(50); // and only once
        EXPECT_EQ(calls, 1);
        if (c.unplacedPolls >= 0) {
            EXPECT_EQ(seenAtCall, c.placedAt);
        } else {
            EXPECT_GE(polls, 5); // it kept looking until the bound
        }
    }
}

TEST(IconPlacement, NothingRunsOnceTheWindowIsGone)
{
    int calls = 0;
    {
        QObject context;
        whenIconPlaced(
            &context, [] { return QRect(); }, 100, [&] { ++calls; });
    }
    // Waits past the bound of 100, so neither a late poll nor the end of the wait may still fire
    // for the destroyed context. `calls` lives outside the block, so a stray callback would be
    // counted.
    QTest::qWait(200);
    EXPECT_EQ(calls, 0);
}

TEST(Mainform, FailureThrownByAHandlerReachesTheErrorBox)
{
    Tray t;
    // The fake records the call first and then throws. Qt does not support exceptions passing
    // through its signal delivery, so the window has to catch this one and turn it into a box.
    t.player->throwNext = QStringLiteral("set-up failed");
    t.choose("N2");
    ASSERT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().icon, MessageBox::Icon::Critical);
    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("set-up failed."));
    t.choose("N2"); // tried again on the next command
    // The fake throws once and clears its text, so the second N2 reaches the player normally: two
    // calls, still one box.
    EXPECT_EQ(t.player->calls.size(), 2);
    EXPECT_EQ(MessageBox::shownCount(), 1);
}

TEST(Mainform, ExitReleasesPlayerAndRemovesTrayIcon)
{
    Tray t;
    t.choose("N6");
    QSignalSpy closed(t.form.get(), &Tmainform::closed);
    t.choose("N10");
    EXPECT_EQ(closed.count(), 1);
    // The window still exists here, so the player was destroyed by the exit command itself and not
    // along with its owner.
    EXPECT_TRUE(t.player.isNull());
    EXPECT_EQ(t.form->player(), nullptr);
    EXPECT_FALSE(t.form->trayIcon()->isVisible());

    // Commands that still arrive find no player and do nothing.
    t.choose("N3");
    t.choose("N13");
    EXPECT_EQ(MessageBox::shownCount(), 0);
}

TEST(Mainform, ErrorStillShownWhenExitCameFirst)
{
    Tray t;
    // No events are processed before N10, so the error is still waiting when the player is
    // destroyed. Its text must not depend on the player by then, and exit must not drop a box that
    // has yet to appear.
    emit t.player->error(QStringLiteral("stream ended"));
    t.choose("N10"); // the player is gone before the box gets its turn
    QCoreApplication::processEvents();
    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("stream ended."));
}

// Records what the desktop was asked to open.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this slot by name, which needs Q_OBJECT and the moc file included at
    // the end.
    void open(const QUrl& url) { opened << url; }
};

TEST(Frmabout, LayoutAndHomePageButton)
{
    Tfrmabout about(QStringLiteral("author.test"), QUrl(QStringLiteral("http://home.test/ondaro")));
    EXPECT_EQ(about.objectName(), "frmabout");
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于"));
    EXPECT_EQ(about.size(), QSize(242, 176));
    // Equal limits mean that the user cannot resize the box, so the fixed positions below hold.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_FALSE(about.isModal());

    struct Label
    {
        const char* name;
        QPoint at;
        const char* text;
    };
    const Label labels[] = {
        { "Label1", { 8, 16 }, "Tavri系列之" },
        { "Label4", { 176, 16 }, "版本:1.0" },
        { "Label2", { 8, 40 }, "Ondaro" },
        { "Label3", { 40, 88 }, "作者：author.test" },
        { "Label5", { 16, 144 }, "注：由于服务器原因，广播台有时会关闭，敬请原谅。" },
    };
    for (const Label& l : labels) {
        SCOPED_TRACE(l.name);
        auto* label = about.findChild<QLabel*>(QString::fromLatin1(l.name));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->pos(), l.at);
        EXPECT_EQ(label->text(), QString::fromUtf8(l.text));
    }
    auto* big = about.findChild<QLabel*>("Label2");
    EXPECT_TRUE(big->font().bold());
    EXPECT_EQ(big->font().pixelSize(), 32);
    auto* note = about.findChild<QLabel*>("Label5");
    EXPECT_TRUE(note->wordWrap());
    EXPECT_EQ(note->width(), 204);
    EXPECT_GE(note->height(), 26);
    // bottom() is the last row inside the label, so the limit for a height of 176 is 175. With the
    // label starting at 144, it may be at most 32 high, and the check above asks for at least 26.
    EXPECT_LE(note->geometry().bottom(), about.height() - 1); // its second line is not cut off

    auto* button = about.findChild<QPushButton*>("Button1");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->geometry(), QRect(8, 112, 225, 25));
    EXPECT_EQ(button->text(), QStringLiteral("升级访问主页"));

    UrlSink sink;
    // Diverts http addresses to the sink before the click, so no browser starts. The handler is
    // removed again afterwards because the sink is local to this test.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &sink, "open");
    button->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    EXPECT_EQ(sink.opened, (QList<QUrl> { QUrl(QStringLiteral("http://home.test/ondaro")) }));
}

} // namespace

#include "mainform_test.moc"
