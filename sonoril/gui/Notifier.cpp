/*
 * Delivers notices by one of two routes, the tray balloon or a D-Bus Notify call, and AutoNotifier
 * picks the route anew for each notice. Both routes pass title and text through the same
 * NoticeText helpers first. The D-Bus route carries state from call to call: the id of its last
 * notice.
 */
#include "Notifier.h"

#include "NoticeText.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {
constexpr int kShowMs = 10000;
// A service that is registered answers at once; a hung one must not freeze the tray for long.
constexpr int kCallTimeoutMs = 2000;
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

void TrayNotifier::show(const QString& title, const QString& text)
{
    m_icon->showMessage(radio::noticeTitle(title), radio::noticeText(text), QSystemTrayIcon::Information, kShowMs);
}

bool DBusNotifier::available() const
{
    if (!m_bus.isConnected())
        return false;
    const QDBusConnectionInterface* bus = m_bus.interface();
    // A failed query yields an invalid reply whose value is false, so it counts as no service.
    return bus && bus->isServiceRegistered(kService).value();
}

void DBusNotifier::show(const QString& title, const QString& text)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // Id 0 asks for a new notice. If the first reply carries 7, the next call passes 7 and
    // replaces that one; after a failed call the id is 0 again.
    call << QCoreApplication::applicationName() << m_lastId << QStringLiteral("dialog-information")
         << radio::noticeTitle(title) << radio::noticeText(text) << QStringList {} << QVariantMap {} << kShowMs;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        m_lastId = reply.arguments().constFirst().toUInt();
    else
        m_lastId = 0; // nothing known to be on display
}

void AutoNotifier::show(const QString& title, const QString& text)
{
    if (m_desktop->available())
        m_desktop->show(title, text);
    else
        m_fallback->show(title, text);
}
