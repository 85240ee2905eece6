/*
 * Checks the two means that keep a second start out: a lock file in the runtime folder and a name
 * on the bus. claim() tells whether this start may go on, and it also says yes when neither can be
 * had. The tests take one means away to look at the other, with a dead connection or with separate
 * runtime folders.
 */
#include "DBusDaemon.h"
#include "SingleInstance.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

QString text(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// A connection that never reached a bus.
QDBusConnection noBus()
{
    // No connection of this name was ever opened, so Qt gives back an unconnected one.
    return QDBusConnection(QStringLiteral("no-bus"));
}

TEST(SingleInstance, TheLockKeepsASecondStartOutUntilTheFirstEnds)
{
    TempDir runtime;
    auto first = std::make_unique<SingleInstance>(noBus(), text(runtime.path()));
    ASSERT_TRUE(first->claim());
    // Qt's permission flags are hex digits: 0x0070 is the group and 0x0007 everyone else.
    EXPECT_EQ(QFileInfo(first->lockPath()).permissions() & 0x0077, 0); // the user's own

    SingleInstance second(noBus(), text(runtime.path()));
    EXPECT_FALSE(second.claim());

    first.reset(); // an instance that ends (or dies) leaves the lock behind with its descriptor
    SingleInstance third(noBus(), text(runtime.path()));
    EXPECT_TRUE(third.claim());
}

TEST(SingleInstance, ALinkInTheRuntimeFolderIsNotFollowed)
{
    TempDir runtime;
    TempDir elsewhere;
    const std::filesystem::path target = elsewhere.path() / "planted";
    // The target does not exist, so opening the lock through the link would create it.
    std::filesystem::create_symlink(target, runtime.path() / "sonoril.lock");
    SingleInstance instance(noBus(), text(runtime.path()));
    EXPECT_TRUE(instance.claim()); // no lock to be had: the radio still starts
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(SingleInstance, NoRuntimeFolderAndNoBusStillStarts)
{
    TempDir parent;
    SingleInstance instance(noBus(), text(parent.path() / "missing"));
    EXPECT_TRUE(instance.claim());
}

TEST(SingleInstance, TheBusNameFindsAnInstanceWithAnotherRuntimeFolder)
{
    if (!DBusDaemon::installed())
        GTEST_SKIP() << "dbus-daemon is not installed";
    DBusDaemon daemon;
    ASSERT_FALSE(daemon.start().isEmpty());
    // Two folders mean two lock files, so only the bus name can refuse the second instance.
    TempDir runtimeA, runtimeB;
    {
        auto first = std::make_unique<SingleInstance>(daemon.connect("a"), text(runtimeA.path()));
        ASSERT_TRUE(first->claim());
        SingleInstance second(daemon.connect("b"), text(runtimeB.path()));
        EXPECT_FALSE(second.claim());

        first.reset(); // gives the name back
        SingleInstance third(daemon.connect("b"), text(runtimeB.path()));
        EXPECT_TRUE(third.claim());
    }
    QDBusConnection::disconnectFromBus("a");
    QDBusConnection::disconnectFromBus("b");
}

} // namespace
