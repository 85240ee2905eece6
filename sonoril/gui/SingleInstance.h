#pragma once

#include <QDBusConnection>
#include <QString>

// Makes sure one radio runs per desktop session. The running one owns a name on the session
// bus and holds a lock on a file in the user's runtime folder; a second start finds either
// one taken. The lock covers a session without a bus, the name one whose runtime folder
// differs (another XDG_RUNTIME_DIR on the same bus).
class SingleInstance
{
public:
    static inline const QString DefaultBusName = QStringLiteral("org.sonoril.Instance");

    // `runtimeDir` empty: the user's runtime folder. A bus that is not connected is left out.
    explicit SingleInstance(
        QDBusConnection bus = QDBusConnection::sessionBus(), QString runtimeDir = {}, QString busName = DefaultBusName);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another instance holds the name or the lock. A check that cannot be made
    // (no bus, no usable runtime folder) counts as free: better two radios than none.
    bool claim();

    QString lockPath() const { return m_lockPath; }

private:
    bool lockFile();
    bool ownName();
    void releaseLock();

    QDBusConnection m_bus;
    QString m_busName;
    QString m_lockPath;
    int m_lockFd = -1;
    bool m_ownsName = false;
};
