#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

// A private session bus for one test, so it never sees (or bothers) a desktop's own services.
class DBusDaemon
{
public:
    DBusDaemon() = default;
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;
    ~DBusDaemon() { stop(); }

    static bool installed() { return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(); }

    // Starts the daemon; returns its address, empty when it did not start.
    QString start()
    {
        m_process.start(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")),
            { "--session", "--nofork", "--print-address=1" });
        if (!m_process.waitForStarted(5000))
            return {};
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(5000))
                return {};
        m_address = QString::fromUtf8(m_process.readLine()).trimmed();
        return m_address;
    }

    QString address() const { return m_address; }

    // A connection of its own under `name`; the test ends it with disconnectFromBus(name).
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(m_address, name); }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
    QString m_address;
};
