#include "SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

SingleInstance::SingleInstance(QDBusConnection bus, QString runtimeDir, QString busName)
    : m_bus(std::move(bus))
    , m_busName(std::move(busName))
{
    if (runtimeDir.isEmpty())
        runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtimeDir.isEmpty())
        m_lockPath = QDir(runtimeDir).filePath(QStringLiteral("sonoril.lock"));
}

SingleInstance::~SingleInstance()
{
    if (m_ownsName && m_bus.isConnected())
        m_bus.unregisterService(m_busName);
    releaseLock();
}

bool SingleInstance::claim()
{
    // The lock first: it costs no round trip, and a second start in the same session stops there.
    if (!lockFile())
        return false;
    if (ownName())
        return true;
    releaseLock(); // the other instance is the one; nothing of ours may stand in its way
    return false;
}

void SingleInstance::releaseLock()
{
    // Closing the descriptor drops the lock; the file stays, so no start races a removal.
    if (m_lockFd >= 0)
        ::close(std::exchange(m_lockFd, -1));
}

bool SingleInstance::lockFile()
{
    if (m_lockPath.isEmpty() || m_lockFd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(m_lockPath);
    // O_NOFOLLOW: a link planted in the folder must not make us open (and create) another file.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    m_lockFd = fd;
    return true;
}

bool SingleInstance::ownName()
{
    if (m_ownsName || !m_bus.isConnected())
        return true;
    QDBusConnectionInterface* bus = m_bus.interface();
    if (!bus)
        return true;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
        m_busName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid())
        return true;
    m_ownsName = reply.value() == QDBusConnectionInterface::ServiceRegistered;
    return m_ownsName;
}
