// The window with the real player and a real sound server that is not there, then comes, then
// dies: the user hears of each outage once, in the standard error box, however often the
// player tries again, and "开始播放" comes only when there is an output to play into.
#include "Fakes.h"
#include "GstPlayer.h"
#include "MessageBox.h"
#include "Tmainform.h"
#include "support/RtspServerProcess.h"
#include "support/SoundServer.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

const QString kNoOutput = QStringLiteral("没有找到可用的音频输出设备，声音无法播放.");
const QString kPlaying = QStringLiteral("开始播放\r可右击托盘图标进行操作。");

int openBoxes()
{
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += qobject_cast<QMessageBox*>(w) && w->isVisible();
    return n;
}

TEST(Outage, EachOutageShowsOneBox)
{
    const std::unique_ptr<SoundServer> pulseOwned = SoundServer::fromEnvironment();
    SoundServer& pulse = *pulseOwned;
    if (!pulse.installed())
        GTEST_SKIP() << pulse.name().toStdString() << " and its tools are not installed";
    RtspServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    pulse.exportToEnvironment(); // its address, where nothing listens yet
    MessageBox::resetHistory();

    auto notifierOwned = std::make_unique<FakeNotifier>();
    FakeNotifier* notifier = notifierOwned.get();
    auto playerOwned = std::make_unique<radio::GstPlayer>(QStringLiteral("autoaudiosink"));
    radio::GstPlayer* player = playerOwned.get();
    Tmainform form(
        std::move(playerOwned), [&](int n) { return server.stationUrl(n); }, std::move(notifierOwned));
    QSignalSpy states(player, &radio::Player::stateChanged);
    auto failures = [&] {
        int n = 0;
        for (const QList<QVariant>& s : states)
            n += s.at(1).value<radio::State>() == radio::State::Failed;
        return n;
    };

    form.findChild<QAction*>(QStringLiteral("N3"))->trigger();
    // The first try and two more, each without an output.
    ASSERT_TRUE(processEventsUntil([&] { return failures() >= 3; }, 60000));
    EXPECT_EQ(MessageBox::shownCount(), 1);
    EXPECT_EQ(MessageBox::lastShown().text, kNoOutput);
    EXPECT_EQ(MessageBox::lastShown().icon, MessageBox::Icon::Critical);
    EXPECT_NE(notifier->current.text, kPlaying);
    EXPECT_EQ(openBoxes(), 1);

    // The sound server comes: the next try plays, with no further box.
    ASSERT_TRUE(pulse.start()) << pulse.errorString().toStdString();
    ASSERT_TRUE(processEventsUntil([&] { return notifier->current.text == kPlaying; }, 40000));
    EXPECT_EQ(MessageBox::shownCount(), 1);
    EXPECT_TRUE(processEventsUntil([&] { return openBoxes() == 0; }, 1000)) << "the box closes once sound plays";

    // It dies under the playing station: a new outage, one more box, whatever the retries.
    pulse.kill();
    ASSERT_TRUE(processEventsUntil([&] { return MessageBox::shownCount() == 2; }, 60000));
    states.clear();
    ASSERT_TRUE(processEventsUntil([&] { return failures() >= 2; }, 60000));
    EXPECT_EQ(MessageBox::shownCount(), 2);
    EXPECT_EQ(MessageBox::lastShown().text, kNoOutput);
    EXPECT_EQ(openBoxes(), 1);
}

} // namespace
