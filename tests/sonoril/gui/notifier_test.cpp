/*
 * Checks what DBusNotifier sends to the notification service and when AutoNotifier turns to its
 * fallback. The notifier under test uses the client connection, while a recording service lives in
 * a second thread with a connection of its own; a mutex guards what the two threads share. The
 * service is not on the bus until a test registers it, so tests can let it come and go under a
 * living notifier.
 */
#include "DBusDaemon.h"
#include "Fakes.h"
#include "Notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMutex>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// The fields stand in the order of Notify's parameters, since the record is filled by position.
struct NotifyCall
{
    QString appName;
    uint replacesId;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
};

// A stand-in for the desktop's notification service: records every Notify call and hands
// out a fresh id for each, so the test sees which id the client passes back.
class FakeNotifications : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Returns a copy made under the lock, so the test can read it while the service's thread goes
    // on recording.
    QList<NotifyCall> calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    // Holds for one call; the next Notify uses it up.
    void failNext()
    {
        QMutexLocker lock(&m_mutex);
        m_failNext = true;
    }

public slots:
    // D-Bus finds this slot by its name and parameter types, so neither can change without the
    // client's call missing it. It runs in the service's thread.
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
        const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append({ appName, replacesId, icon, summary, body, actions, hints, timeout });
        // The call is already recorded, so a refused notice still counts in calls(). The exchange
        // clears the flag in the same step.
        if (std::exchange(m_failNext, false)) {
            // Once an error reply is sent, Qt ignores the slot's return value; the 0 never reaches
            // the client.
            sendErrorReply(QDBusError::Failed, QStringLiteral("no room"));
            return 0;
        }
        return m_nextId++;
    }

private:
    // Guards the three members below, which both threads use.
    QMutex m_mutex;
    QList<NotifyCall> m_calls;
    // Starts well away from 0, the value that stands for "replaces nothing", so the two cannot be
    // confused in a test.
    uint m_nextId = 100;
    bool m_failNext = false;
};

// A private bus, so the test never sees (or bothers) a desktop's own service.
class PrivateBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!DBusDaemon::installed())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_FALSE(m_daemon.start().isEmpty()) << "no address from dbus-daemon";

        client = m_daemon.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected()) << client.lastError().message().toStdString();

        // The service answers on a thread of its own while the client's call blocks this one.
        m_serviceThread.start();
        // Made without a parent, because an object with one cannot be moved to another thread.
        service = new FakeNotifications;
        service->moveToThread(&m_serviceThread);
        m_serviceBus = m_daemon.connect(QStringLiteral("service"));
        ASSERT_TRUE(m_serviceBus.isConnected());
    }

    // The connections go first, so no further call comes in while the service is taken down. The
    // thread has to be finished before its QThread member is destroyed. After a skipped SetUp
    // service is null and the thread never ran, and both cases pass through here.
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        // Deleted in its own thread before that thread ends: a deleteLater posted just before
        // quit() may never run, and the object and the thread's data then keep each other alive.
        if (service)
            QMetaObject::invokeMethod(
                service, [s = service] { delete s; }, Qt::BlockingQueuedConnection);
        service = nullptr;
        m_serviceThread.quit();
        m_serviceThread.wait();
        m_daemon.stop();
    }

    // The object is put in place before the name, so whoever sees the name can already call it.
    // Call this once a test: unregisterService() gives up the name only, and the path stays taken.
    void registerService()
    {
        ASSERT_TRUE(m_serviceBus.registerObject(
            QStringLiteral("/org/freedesktop/Notifications"), service, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    void unregisterService() { m_serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications")); }

    QDBusConnection client { QString() };
    // Owned by the fixture; TearDown deletes it.
    FakeNotifications* service = nullptr;

private:
    DBusDaemon m_daemon;
    QThread m_serviceThread;
    QDBusConnection m_serviceBus { QString() };
};

// One notifier is asked three times, so the answer has to follow the bus and not what was found at
// construction.
TEST_F(PrivateBus, NotAvailableWithoutTheService)
{
    DBusNotifier notifier(client);
    EXPECT_FALSE(notifier.available());
    registerService();
    EXPECT_TRUE(notifier.available());
    unregisterService();
    EXPECT_FALSE(notifier.available());
}

TEST_F(PrivateBus, NotifySendsTheNoticeAndChainsReplacesId)
{
    registerService();
    DBusNotifier notifier(client);
    notifier.show(QStringLiteral("Ondaro友情提示"), QStringLiteral("连接中...\r可右击托盘图标进行操作。"));
    notifier.show(QStringLiteral("Ondaro友情提示"), QStringLiteral("缓冲中\r可右击托盘图标进行操作。"));
    notifier.show(QStringLiteral("Ondaro友情提示"), QStringLiteral("开始播放\r可右击托盘图标进行操作。"));

    // No wait is needed: show() blocks until the service has answered.
    const QList<NotifyCall> calls = service->calls();
    ASSERT_EQ(calls.size(), 3);
    const NotifyCall& first = calls[0];
    EXPECT_EQ(first.appName, QCoreApplication::applicationName());
    EXPECT_EQ(first.icon, "dialog-information");
    EXPECT_EQ(first.summary, QStringLiteral("Ondaro友情提示"));
    EXPECT_EQ(first.body, QStringLiteral("连接中...\n可右击托盘图标进行操作。"));
    EXPECT_TRUE(first.actions.isEmpty());
    EXPECT_TRUE(first.hints.isEmpty());
    EXPECT_EQ(first.timeout, 10000);

    // Each notice replaces the one before it by the id the service gave that one.
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[1].replacesId, 100u);
    EXPECT_EQ(calls[2].replacesId, 101u);
    // The third notice got 102, the id a fourth would pass back.
    EXPECT_EQ(notifier.lastId(), 102u);
}

// The title keeps 31 characters, 62 of its 63 bytes; the text keeps 1 + 127 * 2 = 255 bytes.
TEST_F(PrivateBus, LongTitleAndTextAreCutAsGbk)
{
    registerService();
    DBusNotifier notifier(client);
    const QString han = QStringLiteral("汉");
    notifier.show(han.repeated(40), QStringLiteral("a") + han.repeated(200));
    const QList<NotifyCall> calls = service->calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].summary, han.repeated(31));
    EXPECT_EQ(calls[0].body, QStringLiteral("a") + han.repeated(127));
}

TEST_F(PrivateBus, FailedNotifyStartsAFreshChain)
{
    registerService();
    DBusNotifier notifier(client);
    notifier.show("t", "one");
    service->failNext();
    notifier.show("t", "two");
    notifier.show("t", "three");
    const QList<NotifyCall> calls = service->calls();
    ASSERT_EQ(calls.size(), 3);
    // The first notice got id 100, and the second passed it on before being refused.
    EXPECT_EQ(calls[1].replacesId, 100u);
    EXPECT_EQ(calls[2].replacesId, 0u); // the failed one left nothing known on display
}

TEST_F(PrivateBus, AutoNotifierFallsBackToTheTrayWhenNoServiceRuns)
{
    auto fallbackOwned = std::make_unique<FakeNotifier>();
    // Kept for the checks; the object belongs to the notifier after the move.
    FakeNotifier* fallback = fallbackOwned.get();
    AutoNotifier notifier(std::make_unique<DBusNotifier>(client), std::move(fallbackOwned));

    notifier.show("t", "before");
    EXPECT_EQ(fallback->current, (Notice { "t", "before" }));

    registerService();
    notifier.show("t", "with service");
    // Still 1, from the notice shown before the service came: a notice goes to one of the two, not
    // to both.
    EXPECT_EQ(fallback->shown, 1);
    ASSERT_EQ(service->calls().size(), 1);
    EXPECT_EQ(service->calls()[0].body, "with service");

    unregisterService();
    // The choice is made anew for each notice, so losing the service brings the fallback back.
    notifier.show("t", "after");
    EXPECT_EQ(fallback->current, (Notice { "t", "after" }));
    EXPECT_EQ(service->calls().size(), 1);
}

} // namespace

// Notices carry the program's name.
class SonorilName : public testing::Environment
{
    // Runs before the first test; the appName check compares with this name.
    void SetUp() override { QCoreApplication::setApplicationName(QStringLiteral("sonoril")); }
};
// The variable is there only so that the registration runs before main. GoogleTest owns the
// environment and deletes it.
[[maybe_unused]] const auto* const sonorilName = testing::AddGlobalTestEnvironment(new SonorilName);

#include "notifier_test.moc"
