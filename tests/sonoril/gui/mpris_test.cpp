/*
 * Checks the radio's media-player object on a real D-Bus daemon: its properties, its commands, its
 * change signals and what happens when a command fails. Requests leave on the "client" connection
 * and are answered over the "radio" connection by this same thread, so every wait here has to keep
 * the event loop running. What a command does is read from the fake player's list of calls, and
 * the tests emit the player's stateChanged themselves to move the playback status along. Change
 * signals gather in a log that is compared once the loop has delivered them.
 */
#include "DBusDaemon.h"
#include "Fakes.h"
#include "MessageBox.h"
#include "Mpris.h"
#include "Settings.h"
#include "Tfrmabout.h"
#include "Tmainform.h"

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using radio::State;

namespace {

const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Every PropertiesChanged the player's object sends.
class ChangeLog : public QObject
{
    Q_OBJECT
public:
    // In order of arrival, so that a test can compare them by index.
    QList<QVariantMap> changes; // of the Player interface

public slots:
    // The signature has to match the SLOT() text in SetUp, which is looked up only at run time.
    // The third argument is not used.
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&)
    {
        // The subscription covers the whole object path, so changes of another interface would
        // arrive here too and upset the counts.
        if (interface == kPlayer)
            changes << properties;
    }
};

// The window with a fake player, published on a private bus; the test talks to it as a
// desktop's media controls would, over a connection of its own.
class MprisBus : public ::testing::Test
{
protected:
    // A skip or a failed ASSERT leaves this method early. The test body is then not run, but
    // TearDown still is, with form and mpris possibly null.
    void SetUp() override
    {
        if (!DBusDaemon::installed())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_FALSE(daemon.start().isEmpty()) << "no address from dbus-daemon";
        // The history is shared by the whole process, so boxes from earlier tests must not count.
        MessageBox::resetHistory();

        radio::Settings settings;
        settings.streamHost = QStringLiteral("radio.test");
        auto playerOwned = std::make_unique<FakePlayer>();
        // Taken before the move below empties playerOwned.
        player = playerOwned.get();
        // The lambda holds its own copy of settings, since it is called long after SetUp has
        // returned.
        form = std::make_unique<Tmainform>(
            std::move(playerOwned), [settings](int n) { return settings.stationUrl(n); },
            std::make_unique<FakeNotifier>());
        // The window owns the box it gets; the fixture keeps only a count and a QPointer to it.
        form->setAboutBoxFactory([this] {
            ++aboutMade;
            auto box = std::make_unique<Tfrmabout>(QStringLiteral("author.test"), QUrl());
            about = box.get();
            return box;
        });
        mpris = std::make_unique<Mpris>(form.get());
        ASSERT_TRUE(mpris->registerOn(daemon.connect(QStringLiteral("radio"))));

        client = daemon.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
        // The empty service name accepts the signal from any sender. Subscribing here, before the
        // test body acts, means that no change is missed.
        ASSERT_TRUE(client.connect(QString(), Mpris::ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"), &log, SLOT(changed(QString, QVariantMap, QStringList))));
    }

    // mpris was built on a bare pointer to the form, so it goes first. Qt keeps connections by
    // name for the whole process; dropping them frees the names for the next test, which has a
    // daemon of its own.
    void TearDown() override
    {
        mpris.reset();
        form.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("radio"));
    }

    // Blocks this thread's caller but runs its event loop, where the radio answers.
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(Mpris::ServiceName, Mpris::ObjectPath, interface, method);
        m.setArguments(args);
        // With QDBus::Block no events would run, the radio in this thread could not answer, and
        // the call would end in an error after 5 seconds.
        return client.call(m, QDBus::BlockWithGui, 5000);
    }

    // An error reply fails the test without ending it, and the caller gets an invalid QVariant.
    QVariant get(const QString& interface, const QString& name)
    {
        const QDBusMessage reply
            = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), { interface, name });
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << name.toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    QString status() { return get(kPlayer, QStringLiteral("PlaybackStatus")).toString(); }

    // A map inside a variant arrives still marshalled, as a QDBusArgument, and has to be unpacked
    // before its keys can be read.
    QVariantMap metadata()
    {
        return qdbus_cast<QVariantMap>(get(kPlayer, QStringLiteral("Metadata")).value<QDBusArgument>());
    }

    // The reply only shows that the command was accepted; use callsAfter() to see what reached the
    // player. The ASSERT leaves this helper, not the test that called it.
    void command(const char* method)
    {
        const QDBusMessage reply = call(kPlayer, QString::fromLatin1(method));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method << ": " << reply.errorMessage().toStdString();
    }

    // The player calls the commands have led to once the event loop has run them.
    QStringList callsAfter(qsizetype count)
    {
        // The count is a minimum and runs from the start of the test, not from the last command.
        // With 0 the condition holds at once, and only the pass below gives a stray call the
        // chance to appear.
        EXPECT_TRUE(QTest::qWaitFor([&] { return player->calls.size() >= count; }, 5000));
        QCoreApplication::processEvents(); // nothing more is on its way
        return player->calls;
    }

    // The item is the action's object name and must exist in the window, as the lookup is not
    // checked.
    void choose(const char* item) { form->findChild<QAction*>(QString::fromLatin1(item))->trigger(); }

    DBusDaemon daemon;
    // Owned by the form; turns null when the player is destroyed, which the Quit test relies on.
    QPointer<FakePlayer> player;
    std::unique_ptr<Tmainform> form;
    std::unique_ptr<Mpris> mpris;
    // QDBusConnection has no default constructor; this unconnected one holds the place until
    // SetUp.
    QDBusConnection client { QString() };
    ChangeLog log;
    int aboutMade = 0;
    QPointer<Tfrmabout> about;
};

TEST_F(MprisBus, DescribesTheRadio)
{
    struct Case
    {
        // A reference is enough, as it is bound to the constants above, which outlive the table.
        const QString& interface;
        const char* name;
        QVariant value;
    };
    const Case cases[] = {
        { kRoot, "Identity", QStringLiteral("Ondaro") },
        { kRoot, "DesktopEntry", QStringLiteral("sonoril") },
        { kRoot, "CanQuit", true },
        { kRoot, "CanRaise", true },
        { kRoot, "HasTrackList", false },
        { kRoot, "SupportedUriSchemes", QStringList {} },
        { kPlayer, "PlaybackStatus", QStringLiteral("Stopped") },
        { kPlayer, "CanControl", true },
        { kPlayer, "CanPlay", false }, // nothing to play again yet
        { kPlayer, "CanPause", false },
        { kPlayer, "CanSeek", false },
        { kPlayer, "CanGoNext", false },
        { kPlayer, "CanGoPrevious", false },
        { kPlayer, "Rate", 1.0 },
        { kPlayer, "Position", qlonglong(0) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.interface, QString::fromLatin1(c.name)), c.value);
    }
    // Without a station the map is not empty: it names the "no track" path and leaves the title
    // out.
    const QVariantMap none = metadata();
    EXPECT_EQ(none.value("mpris:trackid").value<QDBusObjectPath>().path(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    EXPECT_FALSE(none.contains("xesam:title"));
}

// Both commands still get a normal reply, which command() checks, but nothing may reach the
// player.
TEST_F(MprisBus, PlayWithoutAStationDoesNothing)
{
    command("Play");
    command("PlayPause");
    EXPECT_TRUE(callsAfter(0).isEmpty());
}

TEST_F(MprisBus, CommandsFollowThePlayerAndReplayTheLastStation)
{
    // The host comes from the settings made in SetUp, the last part from the station chosen.
    const QString cnr3 = QStringLiteral("setSource rtsp://radio.test:554/encoder/cnr3");
    choose("N3");
    emit player->stateChanged(State::Stopped, State::Connecting);
    EXPECT_EQ(status(), "Playing");
    command("Play"); // on its way already: nothing new
    command("Pause"); // live radio does not pause: it stops
    // Two calls in all: setSource from choosing the station and stop from Pause. Play in between
    // added none.
    EXPECT_EQ(callsAfter(2), (QStringList { cnr3, "stop" }));

    // Play adds no call while the radio is connecting, so the stop has to be reported before Play
    // can replay the station.
    emit player->stateChanged(State::Connecting, State::Stopped);
    EXPECT_EQ(status(), "Stopped");
    command("Play");
    EXPECT_EQ(callsAfter(3).last(), cnr3);

    emit player->stateChanged(State::Stopped, State::Playing);
    // PlayPause goes by the last state reported: from Playing it stops (call 4), from Stopped it
    // sets the source again (call 5).
    command("PlayPause");
    EXPECT_EQ(callsAfter(4).last(), "stop");
    emit player->stateChanged(State::Playing, State::Stopped);
    command("PlayPause");
    EXPECT_EQ(callsAfter(5).last(), cnr3);

    command("Stop"); // whatever the state, so a pending reconnect ends too
    // Stopped was the last state reported, and the sixth call is made all the same.
    EXPECT_EQ(callsAfter(6).last(), "stop");
    EXPECT_EQ(MessageBox::shownCount(), 0);
}

TEST_F(MprisBus, PlaybackStatusByState)
{
    struct Case
    {
        State state;
        const char* status;
    };
    // Connecting and buffering count as playing: the user asked for sound, and PlayPause must
    // cancel that request rather than start it over.
    const Case cases[] = { { State::Connecting, "Playing" }, { State::Buffering, "Playing" },
        { State::Playing, "Playing" }, { State::Failed, "Stopped" }, { State::Stopped, "Stopped" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        // The old state given is the same each time; the status has to follow the new one alone.
        emit player->stateChanged(State::Stopped, c.state);
        EXPECT_EQ(status(), c.status);
    }
    // One change signal per change of status, not per state.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.changes.size() >= 2; }, 5000));
    QCoreApplication::processEvents();
    // Starting from Stopped, the five states give Playing, Playing, Playing, Stopped, Stopped: two
    // changes. The comparisons below also show that each signal carries the status and no other
    // property.
    ASSERT_EQ(log.changes.size(), 2);
    EXPECT_EQ(log.changes[0], (QVariantMap { { "PlaybackStatus", "Playing" } }));
    EXPECT_EQ(log.changes[1], (QVariantMap { { "PlaybackStatus", "Stopped" } }));
}

TEST_F(MprisBus, MetadataNamesTheChosenStation)
{
    choose("N5");
    const QVariantMap m = metadata();
    EXPECT_EQ(m.value("xesam:title").toString(), QStringLiteral("中央人民广播电台五套"));
    // The path ends in the station's number, 5 for "N5".
    EXPECT_EQ(m.value("mpris:trackid").value<QDBusObjectPath>().path(), "/org/sonoril/station/5");
    // Choosing the station is enough; no state has been reported yet.
    EXPECT_EQ(get(kPlayer, "CanPlay"), true);
    EXPECT_EQ(get(kPlayer, "CanPause"), true);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.changes.isEmpty(); }, 5000));
    const QVariantMap changed = log.changes.last();
    EXPECT_EQ(changed.value("CanPlay"), true);
    const QVariantMap sent = qdbus_cast<QVariantMap>(changed.value("Metadata").value<QDBusArgument>());
    EXPECT_EQ(sent.value("xesam:title").toString(), QStringLiteral("中央人民广播电台五套"));
}

TEST_F(MprisBus, RaiseOpensTheAboutBoxAndQuitEndsTheProgram)
{
    ASSERT_EQ(call(kRoot, "Raise").type(), QDBusMessage::ReplyMessage);
    // about is null until the first Raise makes the box, so it is tested before it is used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return about && about->isVisible(); }, 5000));
    about->close();
    ASSERT_EQ(call(kRoot, "Raise").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return about->isVisible(); }, 5000));
    EXPECT_EQ(aboutMade, 1); // made once, on first use

    QSignalSpy closed(form.get(), &Tmainform::closed);
    ASSERT_EQ(call(kRoot, "Quit").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.count() == 1; }, 5000));
    // The fixture still holds the form, so a null pointer here means that quitting itself got rid
    // of the player.
    EXPECT_TRUE(player.isNull());
}

TEST_F(MprisBus, AFailedCommandIsAnsweredAndShownInTheErrorBox)
{
    choose("N2");
    // Set after choose(), so that the failure meets Play and not the choice of the station.
    // command() still expects a normal reply; the error shows in the box, with a full stop added
    // to its text.
    player->throwNext = QStringLiteral("set-up failed");
    command("Play");
    ASSERT_TRUE(QTest::qWaitFor([] { return MessageBox::shownCount() == 1; }, 5000));
    EXPECT_EQ(MessageBox::lastShown().text, QStringLiteral("set-up failed."));
}

TEST_F(MprisBus, VolumeIsWritableAndStaysForTheNextStation)
{
    EXPECT_EQ(get(kPlayer, "Volume"), 1.0);
    struct Case
    {
        double set, expected;
    };
    // Below zero is raised to 0, while 1.5 stays as it is: there is no upper limit at 1.
    const Case cases[] = { { 0.5, 0.5 }, { 0.0, 0.0 }, { -0.3, 0.0 }, { 1.5, 1.5 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        // Set takes its value as a D-Bus variant. A bare double would give the message another
        // signature, hence the QDBusVariant.
        const QDBusMessage reply = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
            { kPlayer, QStringLiteral("Volume"), QVariant::fromValue(QDBusVariant(c.set)) });
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_EQ(player->volume(), c.expected);
        EXPECT_EQ(get(kPlayer, "Volume"), c.expected);
    }
    // The signals may come after the replies; the one for the last case, 1.5, is waited for.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !log.changes.isEmpty() && log.changes.last().value("Volume") == 1.5; }, 5000));
    choose("N4");
    EXPECT_EQ(get(kPlayer, "Volume"), 1.5);
}

// A bus name has one owner here, so a second object on another connection is refused.
TEST_F(MprisBus, TheNameIsHeldOnce)
{
    Mpris second(form.get());
    EXPECT_FALSE(second.registerOn(daemon.connect(QStringLiteral("second"))));
    QDBusConnection::disconnectFromBus(QStringLiteral("second"));
    EXPECT_EQ(get(kRoot, "Identity"), QStringLiteral("Ondaro")); // the first still answers
}

} // namespace

#include "mpris_test.moc"
