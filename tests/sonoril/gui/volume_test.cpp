// The desktop's media controls set the radio's volume: `playerctl volume 0.5` through the
// media-player interface on a bus of the test's own, the real player into a sound server of
// the test's own (PulseAudio, or PipeWire with TEST_SOUND_SERVER=pipewire). What the sink's
// monitor records halves at once, and the volume stays for the next station.
#include "DBusDaemon.h"
#include "Fakes.h"
#include "GstPlayer.h"
#include "MessageBox.h"
#include "Mpris.h"
#include "Tmainform.h"
#include "support/RtspServerProcess.h"
#include "support/SoundServer.h"

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The level must have halved this soon after the volume was set.
constexpr auto kHalvedWithin = 100ms;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST(Volume, PlayerctlHalvesTheLevelAtOnce)
{
    if (QStandardPaths::findExecutable(QStringLiteral("playerctl")).isEmpty() || !DBusDaemon::installed())
        GTEST_SKIP() << "playerctl or dbus-daemon is not installed";
    const std::unique_ptr<SoundServer> sound = SoundServer::fromEnvironment();
    ASSERT_TRUE(sound->installed()) << sound->name().toStdString() << " and its tools are not installed";
    RtspServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    ASSERT_TRUE(sound->start()) << sound->errorString().toStdString();
    sound->exportToEnvironment();
    SoundRecorder recorder(*sound);
    ASSERT_TRUE(recorder.start()) << recorder.errorString().toStdString();
    DBusDaemon bus;
    ASSERT_FALSE(bus.start().isEmpty());

    auto playerOwned = std::make_unique<radio::GstPlayer>(QStringLiteral("pulsesink"));
    radio::GstPlayer* player = playerOwned.get();
    Tmainform form(
        std::move(playerOwned), [&](int n) { return server.stationUrl(n); }, std::make_unique<FakeNotifier>());
    Mpris mpris(&form);
    ASSERT_TRUE(mpris.registerOn(bus.connect(QStringLiteral("radio"))));

    form.findChild<QAction*>(QStringLiteral("N1"))->trigger();
    ASSERT_TRUE(processEventsUntil([&] { return recorder.soundingNow(); }, 20000));
    processEventsUntil([] { return false; }, 1000);
    const auto full = recorder.levelBetween(Clock::now() - 500ms, Clock::now());
    ASSERT_TRUE(full.has_value());

    // playerctl asks the radio over the bus, so the radio's loop must run while it waits.
    QProcess ctl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    ctl.setProcessEnvironment(env);
    ctl.start(QStringLiteral("playerctl"), { "--player=sonoril", "volume", "0.5" });
    ASSERT_TRUE(processEventsUntil([&] { return player->volume() == 0.5; }, 10000))
        << "playerctl: " << ctl.readAllStandardError().toStdString();
    const auto set = Clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return ctl.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(ctl.exitCode(), 0) << ctl.readAllStandardError().toStdString();
    processEventsUntil([] { return false; }, 600);

    // When the recorded blocks first came in at half the level, and what they settled to.
    std::optional<Clock::time_point> halvedAt;
    for (auto t = set - 100ms; t < set + 500ms && !halvedAt; t += 5ms) {
        const auto p = recorder.levelBetween(t, t + 5ms);
        if (p && *p < *full * 0.6)
            halvedAt = t;
    }
    const auto half = recorder.levelBetween(set + 300ms, set + 600ms);
    ASSERT_TRUE(half.has_value());
    const double ratio = double(*half) / double(*full);
    std::printf("[%s] level %d before, %d after (ratio %.3f), halved %.0f ms after the volume was set\n",
        qPrintable(sound->name()), *full, *half, ratio, halvedAt ? msBetween(set, *halvedAt) : -1.0);
    EXPECT_NEAR(ratio, 0.5, 0.05);
    ASSERT_TRUE(halvedAt.has_value());
    EXPECT_LE(msBetween(set, *halvedAt), double(std::chrono::milliseconds(kHalvedWithin).count()));

    // Another station plays at the volume set.
    form.findChild<QAction*>(QStringLiteral("N3"))->trigger();
    EXPECT_EQ(player->volume(), 0.5);
    QDBusConnection::disconnectFromBus(QStringLiteral("radio"));
}

} // namespace
