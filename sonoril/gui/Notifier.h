#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>
#include <utility>

class QSystemTrayIcon;

// Where the tray window's notices go. A notice replaces the one on display; whether it
// could be shown is not examined.
class Notifier
{
public:
    virtual ~Notifier() = default;
    virtual void show(const QString& title, const QString& text) = 0;
};

// The tray icon's own balloon (drawn by Qt where the desktop has no notification service).
class TrayNotifier : public Notifier
{
public:
    explicit TrayNotifier(QSystemTrayIcon* icon)
        : m_icon(icon)
    {
    }
    void show(const QString& title, const QString& text) override;

private:
    QSystemTrayIcon* m_icon;
};

// The desktop's notification service (org.freedesktop.Notifications). Each notice
// replaces the previous one by passing on the id the service returned for it.
class DBusNotifier : public Notifier
{
public:
    explicit DBusNotifier(QDBusConnection bus = QDBusConnection::sessionBus())
        : m_bus(std::move(bus))
    {
    }
    bool available() const;
    void show(const QString& title, const QString& text) override;
    uint lastId() const { return m_lastId; }

private:
    QDBusConnection m_bus;
    uint m_lastId = 0;
};

// The notification service when one runs on the session bus, the tray balloon otherwise.
// Asked per notice, since a service may start or stop while the program runs.
class AutoNotifier : public Notifier
{
public:
    AutoNotifier(std::unique_ptr<DBusNotifier> desktop, std::unique_ptr<Notifier> fallback)
        : m_desktop(std::move(desktop))
        , m_fallback(std::move(fallback))
    {
    }
    void show(const QString& title, const QString& text) override;

private:
    std::unique_ptr<DBusNotifier> m_desktop;
    std::unique_ptr<Notifier> m_fallback;
};
