// The player against a misbehaving stream server: it goes away and comes back, refuses a
// station, drops every session at once, and is hammered with commands. Whatever happens,
// nothing crashes or leaks and the last command is the one obeyed.
#include "GstPlayer.h"
#include "PlayerRecorder.h"
#include "support/RtspServerProcess.h"

#include <QCoreApplication>
#include <algorithm>
#include <gtest/gtest.h>
#include <random>

using namespace player_test;
using radio::GstPlayer;

namespace {

// The running server has exactly one session open, on `path`.
bool onlyOpen(const RtspServerProcess& server, const QString& path)
{
    const auto open = server.openSessions();
    return open.size() == 1 && open.front().path == path;
}

QString stationPath(int n)
{
    return QStringLiteral("/encoder/cnr%1").arg(n);
}

TEST(PlayerFaults, ServerStopsAndStartsWhilePlaying)
{
    RtspServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(6));
    ASSERT_TRUE(rec.waitFor(S::Playing));

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        rec.clear();
        server.stop();
        ASSERT_TRUE(processEventsUntil([&] { return rec.last() == S::Failed; }, kPlayTimeoutMs));
        EXPECT_GT(player.reconnectDelayMs(), 0) << "a stream that played is tried again";

        ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
        ASSERT_TRUE(rec.waitFor(S::Playing, 60000));
        EXPECT_TRUE(processEventsUntil([&] { return onlyOpen(server, stationPath(6)); }, 10000));
        EXPECT_EQ(player.reconnectDelayMs(), 0);
        for (S s : rec.states)
            EXPECT_TRUE(s == S::Failed || isNoticeState(s)) << int(s);
    }
    EXPECT_FALSE(rec.inconsistent);
    EXPECT_TRUE(rec.errors.empty()) << "a stream problem is no failed call";
}

// A server that hangs mid-stream keeps its session and ports open, and sends nothing more:
// the player must not sit on "playing" in silence, but get the station back once it goes on.
TEST(PlayerFaults, ServerThatHangsWhilePlayingIsGotBack)
{
    RtspServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(4));
    ASSERT_TRUE(rec.waitFor(S::Playing));

    rec.clear();
    server.freeze();
    // A retry that comes at once may follow the failure within the same turn of the loop.
    const bool left = processEventsUntil(
        [&] { return std::find(rec.states.begin(), rec.states.end(), S::Failed) != rec.states.end(); }, 20000);
    server.thaw();
    ASSERT_TRUE(left) << "still on state " << int(rec.last().value_or(S::Stopped));
    ASSERT_TRUE(rec.waitFor(S::Playing, 60000));
    EXPECT_FALSE(rec.inconsistent);
    EXPECT_TRUE(rec.errors.empty()) << "a stream problem is no failed call";
}

// The station's port answers again but the station is refused: the player does not take every
// answer of the port as a reason to try at once, only its pauses, which keep growing.
TEST(PlayerFaults, AServerThatAnswersButRefusesWaitsForThePauses)
{
    RtspServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(6));
    ASSERT_TRUE(rec.waitFor(S::Playing));

    server.stop();
    ASSERT_TRUE(processEventsUntil([&] { return rec.last() == S::Failed; }, kPlayTimeoutMs));
    RtspServerProcess refusing(RtspServerOptions { { "/encoder/cnr6" }, 0, false });
    ASSERT_TRUE(refusing.start(server.port())) << refusing.errorString().toStdString();
    rec.clear();
    idle(7000);
    const auto tries = std::count(rec.states.begin(), rec.states.end(), S::Connecting);
    // The try when the port first answers, then pauses of 2 and 4 s or more: never one per probe.
    EXPECT_GE(tries, 1);
    EXPECT_LE(tries, 3);
    EXPECT_GE(player.reconnectDelayMs(), 4000);
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), S::Playing), 0);
    EXPECT_TRUE(rec.errors.empty());
}

// One station answered with an error, the others fine: the refused one fails once and is not
// retried, and the neighbours play as before.
TEST(PlayerFaults, StationTheServerRefuses)
{
    RtspServerProcess server(RtspServerOptions { { "/encoder/cnr5" }, 0, false });
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);

    const struct
    {
        int station;
        std::vector<radio::State> states;
    } steps[] = {
        { 5, { S::Connecting, S::Failed } },
        { 4, { S::Connecting, S::Buffering, S::Playing } },
        { 5, { S::Connecting, S::Failed } },
        { 3, { S::Connecting, S::Buffering, S::Playing } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.station);
        rec.clear();
        ASSERT_TRUE(player.setSource(server.stationUrl(step.station)));
        ASSERT_TRUE(rec.waitFor(step.states.back()));
        idle(1500);
        EXPECT_EQ(rec.states, step.states);
        EXPECT_EQ(player.reconnectDelayMs(), 0);
        if (step.states.back() == S::Playing) {
            EXPECT_TRUE(processEventsUntil([&] { return onlyOpen(server, stationPath(step.station)); }, 10000));
        } else {
            EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().empty(); }, 10000))
                << "the station played before is closed";
        }
    }
    EXPECT_TRUE(server.eventsOf("OPEN", stationPath(5)).empty());
    EXPECT_TRUE(rec.errors.empty());
}

// The server ends each session right after answering PLAY. The player must not stay on a
// notice for ever: it gives the request up (or, had sound come, tries again), and a later
// command on a sound server plays.
TEST(PlayerFaults, ServerClosesTheSessionAtOnce)
{
    RtspServerProcess closing(RtspServerOptions { {}, 0, true });
    ASSERT_TRUE(closing.start()) << closing.errorString().toStdString();
    RtspServerProcess good;
    ASSERT_TRUE(good.start()) << good.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);

    // rtspsrc ends some of these sessions with an error and waits on others for ever, by
    // whether any RTCP came in first; a few attempts meet both.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        rec.clear();
        ASSERT_TRUE(player.setSource(closing.stationUrl(attempt)));
        ASSERT_TRUE(
            processEventsUntil([&] { return !isNoticeState(rec.last()) || player.reconnectDelayMs() > 0; }, 45000))
            << "still on state " << int(rec.last().value_or(S::Stopped));
        EXPECT_FALSE(closing.eventsOf("OPEN", stationPath(attempt)).empty());
        EXPECT_TRUE(rec.errors.empty());
    }
    EXPECT_TRUE(processEventsUntil([&] { return closing.openSessions().empty(); }, 10000));

    rec.clear();
    ASSERT_TRUE(player.setSource(good.stationUrl(2)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_TRUE(processEventsUntil([&] { return onlyOpen(good, stationPath(2)); }, 10000));
    EXPECT_FALSE(rec.inconsistent);
}

// Stations and stops in a seeded random order, some given time to connect or play; the
// player ends where the last command put it, whichever that is.
TEST(PlayerFaults, RapidCommandsEndInTheLastOne)
{
    RtspServerProcess server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    constexpr int kCommands = 500;
    constexpr unsigned kSeed = 20240611;

    for (const bool endWithStop : { false, true }) {
        SCOPED_TRACE(endWithStop ? "last command stop" : "last command a station");
        std::mt19937 rng(kSeed + (endWithStop ? 1 : 0));
        std::uniform_int_distribution<int> pick(0, 9); // 0 and 1: stop; else a station
        std::uniform_int_distribution<int> station(1, 8);
        std::uniform_int_distribution<int> pause(0, 19); // 0: let it run a while
        std::uniform_int_distribution<int> pauseMs(50, 400);

        GstPlayer player(kSink);
        Recorder rec(player);
        int last = 0; // 0: stop
        for (int i = 0; i < kCommands; ++i) {
            const bool isLast = i == kCommands - 1;
            const bool stop = isLast ? endWithStop : pick(rng) < 2;
            if (stop) {
                ASSERT_TRUE(player.stop());
                last = 0;
            } else {
                last = isLast ? 7 : station(rng);
                ASSERT_TRUE(player.setSource(server.stationUrl(last)));
            }
            if (pause(rng) == 0)
                idle(pauseMs(rng));
            else
                QCoreApplication::processEvents();
        }

        if (last) {
            ASSERT_TRUE(rec.waitFor(S::Playing));
            EXPECT_TRUE(processEventsUntil([&] { return onlyOpen(server, stationPath(last)); }, 15000))
                << "every replaced session is closed";
        } else {
            EXPECT_EQ(rec.last(), S::Stopped);
            EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().empty(); }, 15000));
        }
        // Nothing of an earlier command comes in late.
        const size_t seen = rec.states.size();
        idle(3000);
        EXPECT_EQ(rec.states.size(), seen);
        EXPECT_EQ(player.state(), last ? S::Playing : S::Stopped);
        EXPECT_EQ(player.reconnectDelayMs(), 0);
        EXPECT_FALSE(rec.inconsistent);
        EXPECT_TRUE(rec.errors.empty());
        player.stop();
        EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().empty(); }, 15000));
    }
}

} // namespace
