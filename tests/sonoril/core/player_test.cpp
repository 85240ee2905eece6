#include "GstPlayer.h"
#include "PlayerRecorder.h"
#include "support/RtspServerProcess.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <vector>

using namespace player_test;
using radio::GstPlayer;

namespace {

class PlayerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.errorString().toStdString(); }

    RtspServerProcess server;
};

TEST(PlayerAvailability, GstreamerWithPlaybinAndRtspsrc)
{
    QString why;
    EXPECT_TRUE(radio::playerAvailable(&why)) << why.toStdString();
}

// Run in a fresh process, so GStreamer starts there with no plugins at all.
TEST(PlayerAvailabilityDeathTest, SaysWhichElementIsMissing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string empty = dir.path().string();
    EXPECT_EXIT(
        {
            setenv("GST_PLUGIN_SYSTEM_PATH_1_0", empty.c_str(), 1);
            setenv("GST_PLUGIN_PATH_1_0", empty.c_str(), 1);
            setenv("GST_REGISTRY_1_0", (empty + "/registry.bin").c_str(), 1);
            QString why;
            const bool available = radio::playerAvailable(&why);
            std::fprintf(stderr, "[%s]\n", why.toUtf8().constData());
            std::exit(available ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "\\[未安装 GStreamer 组件“playbin”\\]");
}

TEST_F(PlayerTest, ConnectsBuffersAndPlaysInOrder)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(3)));
    ASSERT_EQ(rec.states, std::vector<radio::State> { S::Connecting }) << "connecting is reported at once";

    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Buffering, S::Playing }));
    EXPECT_FALSE(rec.inconsistent);
    EXPECT_TRUE(rec.errors.empty());
    ASSERT_TRUE(processEventsUntil([&] { return !server.eventsOf("OPEN", "/encoder/cnr3").empty(); }, 5000));
}

// rtspsrc's jitter buffer holds the first packet back for its latency, and the sink plays
// a buffer only then. "Playing" means sound comes out, so it follows the first data by that
// much; until then the player is buffering. The tests below take a long latency, so that
// the wait is plain to see.
constexpr int kLongLatencyMs = 2000;
constexpr qint64 kLatencyFloorMs = 1500;

TEST_F(PlayerTest, PlayingIsReportedWhenTheFirstBufferIsRendered)
{
    GstPlayer player(kSink);
    player.setStreamLatency(kLongLatencyMs);
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(3)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    ASSERT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Buffering, S::Playing }));
    EXPECT_GE(rec.timeOf(S::Playing) - rec.timeOf(S::Buffering), kLatencyFloorMs)
        << "3 came when the data arrived, not when it played";
}

// Every codec stations send, through the one player: each plays, also Vorbis as VLC describes
// it. The server offers a codec only where its encoder is installed, so the list itself is
// checked as well.
TEST_F(PlayerTest, EveryCodecPlays)
{
    const QStringList codecs = RtspServerProcess::codecs();
    for (const char* name : { "aac", "aac-latm", "mp3", "opus", "vorbis", "vorbis-vlc", "l16", "alaw", "mulaw" })
        EXPECT_TRUE(codecs.contains(QLatin1String(name))) << name << " is not served here";
    for (const QString& codec : codecs) {
        SCOPED_TRACE(codec.toStdString());
        GstPlayer player(kSink);
        Recorder rec(player);
        ASSERT_TRUE(player.setSource(server.codecUrl(codec)));
        EXPECT_TRUE(rec.waitFor(S::Playing)) << "last state " << int(rec.last().value_or(S::Stopped));
        EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Buffering, S::Playing }));
        EXPECT_TRUE(rec.errors.empty());
    }
}

// Streams with pictures: only their sound is played, and one with no sound at all ends in a
// failure, whatever video sinks are installed; nothing brings a video chain up.
TEST_F(PlayerTest, StreamsWithVideo)
{
    const struct
    {
        const char* path;
        bool plays;
    } cases[] = {
        { "/video/av", true },
        { "/video/only", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        GstPlayer player(kSink);
        Recorder rec(player);
        ASSERT_TRUE(player.setSource(server.url(QString::fromLatin1(c.path))));
        if (c.plays) {
            ASSERT_TRUE(rec.waitFor(S::Playing));
        } else {
            ASSERT_TRUE(rec.waitFor(S::Failed));
        }
        // The video sinks that crashed did so a few seconds in.
        idle(4000);
        EXPECT_EQ(rec.last(), c.plays ? S::Playing : S::Failed);
        EXPECT_TRUE(rec.errors.empty());
        for (S s : rec.states)
            EXPECT_TRUE(s == S::Connecting || s == S::Buffering || s == (c.plays ? S::Playing : S::Failed)) << int(s);
    }
}

// A server's RTCP BYE ends a live stream: the player takes it as a drop and connects again at
// once, then plays again.
TEST(PlayerBye, ReconnectsAtOnceAfterAByeMidStream)
{
    RtspServerProcess server(RtspServerOptions { {}, 0, false, 2500 });
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(5)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    rec.clear();
    ASSERT_TRUE(processEventsUntil([&] { return rec.timeOf(S::Failed) >= 0; }, 10000));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Failed, S::Connecting, S::Buffering, S::Playing }));
    EXPECT_LT(rec.timeOf(S::Connecting) - rec.timeOf(S::Failed), 300) << "the first try waited";
    EXPECT_FALSE(server.eventsOf("BYE", "/encoder/cnr5").empty());
    EXPECT_GE(server.eventsOf("OPEN", "/encoder/cnr5").size(), 2u);
    EXPECT_TRUE(rec.errors.empty());
}

// A server that names its tracks relative to nothing (no Content-Base): the set-up address is
// built from the address asked for, and the station plays.
TEST(PlayerServers, RelativeTrackAddressWithoutABase)
{
    RtspServerProcess server(RtspServerOptions { {}, 0, false, 0, true });
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    GstPlayer player(kSink);
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(2)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().size() == 1; }, 5000));
}

// Whatever ends a request while its first buffer waits to be played, no "playing" of it may
// come in afterwards.
TEST_F(PlayerTest, NoLatePlayingForARequestThatEndedWhileBuffering)
{
    const struct
    {
        const char* name;
        std::function<void(GstPlayer&)> end;
        std::vector<radio::State> then;
    } cases[] = {
        { "stop", [](GstPlayer& p) { p.stop(); }, { S::Stopped } },
        { "unplayable station", [&](GstPlayer& p) { p.setSource(server.url("/encoder/cnr9")); },
            { S::Connecting, S::Failed } },
        { "another station", [&](GstPlayer& p) { p.setSource(server.stationUrl(2)); },
            { S::Connecting, S::Buffering, S::Playing } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GstPlayer player(kSink);
        player.setStreamLatency(kLongLatencyMs);
        Recorder rec(player);
        player.setSource(server.stationUrl(1));
        ASSERT_TRUE(rec.waitFor(S::Buffering));
        // The first buffer is at the sink now and due about a second from here.
        idle(1000);
        ASSERT_EQ(rec.last(), S::Buffering);
        rec.clear();
        c.end(player);
        processEventsUntil([&] { return rec.states.size() >= c.then.size() && rec.last() == c.then.back(); }, 10000);
        idle(2500);
        EXPECT_EQ(rec.states, c.then);
        if (c.then.back() == S::Playing) {
            EXPECT_GE(rec.timeOf(S::Playing) - rec.timeOf(S::Buffering), kLatencyFloorMs)
                << "the first station's wait was not cancelled";
        }
    }
}

TEST_F(PlayerTest, SecondStationReplacesTheFirstWithNothingInBetween)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(1));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    ASSERT_TRUE(processEventsUntil([&] { return server.openSessions().size() == 1; }, 5000));
    const QString first = server.openSessions().front().session;

    rec.clear();
    ASSERT_TRUE(player.setSource(server.stationUrl(2)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Buffering, S::Playing }));

    ASSERT_TRUE(processEventsUntil(
        [&] {
            const auto open = server.openSessions();
            return open.size() == 1 && open.front().path == "/encoder/cnr2";
        },
        5000));
    // The old session ends before the new one begins: the player never holds two.
    const auto& ev = server.events();
    const auto closeOld = std::find_if(
        ev.begin(), ev.end(), [&](const RtspEvent& e) { return e.kind == "CLOSE" && e.session == first; });
    const auto openNew = std::find_if(
        ev.begin(), ev.end(), [&](const RtspEvent& e) { return e.kind == "OPEN" && e.path == "/encoder/cnr2"; });
    ASSERT_NE(closeOld, ev.end());
    ASSERT_NE(openNew, ev.end());
    EXPECT_LT(closeOld - ev.begin(), openNew - ev.begin());
}

TEST_F(PlayerTest, StopClosesTheSessionAndReportsStopped)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(4));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    ASSERT_TRUE(processEventsUntil([&] { return server.openSessions().size() == 1; }, 5000));

    ASSERT_TRUE(player.stop());
    EXPECT_EQ(rec.last(), S::Stopped);
    EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().empty(); }, 5000));
    EXPECT_EQ(server.eventsOf("CLOSE", "/encoder/cnr4").size(), 1u);

    // Nothing of the stopped stream may come in late.
    idle(1500);
    EXPECT_EQ(rec.last(), S::Stopped);
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PlayerTest, StopBeforeAnythingPlaysIsFine)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    EXPECT_TRUE(player.stop());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(player.state(), S::Stopped);
}

// Streams that cannot be opened: the player says "connecting", then gives up with a state
// that shows no notice, and stays there.
TEST(PlayerUnreachable, ReportsConnectingThenAFailureState)
{
    RtspServerProcess gone;
    ASSERT_TRUE(gone.start());
    gone.kill(); // a port nobody listens on any more

    RtspServerProcess failing(RtspServerOptions { { "/encoder/cnr5" }, 503, false });
    ASSERT_TRUE(failing.start());
    RtspServerProcess missing(RtspServerOptions { { "/encoder/cnr6" }, 404, false });
    ASSERT_TRUE(missing.start());
    RtspServerProcess normal;
    ASSERT_TRUE(normal.start());

    const struct
    {
        const char* name;
        QString url;
    } cases[] = {
        { "no server", gone.stationUrl(1) },
        { "unknown path", normal.url("/encoder/cnr9") },
        { "path answered 503", failing.stationUrl(5) },
        { "path answered 404", missing.stationUrl(6) },
        { "not an address", QStringLiteral("nonsense") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GstPlayer player(kSink);
        Recorder rec(player);
        ASSERT_TRUE(player.setSource(c.url));
        ASSERT_TRUE(processEventsUntil([&] { return !isNoticeState(rec.last()); }, kPlayTimeoutMs));
        idle(1000);
        EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Failed }));
        EXPECT_TRUE(rec.errors.empty()) << "a stream problem is no failed call";
    }
    EXPECT_TRUE(normal.eventsOf("OPEN").empty());
}

TEST_F(PlayerTest, ReconnectsWithBackoffAfterTheServerComesBack)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(7));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_EQ(player.reconnectDelayMs(), 0);

    rec.clear();
    server.kill();
    // Two attempts against the dead server: one second apart, then two.
    ASSERT_TRUE(processEventsUntil(
        [&] { return std::count(rec.states.begin(), rec.states.end(), S::Connecting) >= 2 && rec.last() == S::Failed; },
        kPlayTimeoutMs));
    EXPECT_EQ(rec.states.front(), S::Failed) << "the drop itself";
    EXPECT_EQ(player.reconnectDelayMs(), 4000) << "1 s, then 2 s, then 4 s";
    for (S s : rec.states)
        EXPECT_TRUE(s == S::Connecting || s == S::Failed) << int(s);

    server.clearEvents();
    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    ASSERT_TRUE(rec.waitFor(S::Playing, 60000));
    EXPECT_EQ(player.reconnectDelayMs(), 0);
    EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().size() == 1; }, 5000));
    EXPECT_TRUE(rec.errors.empty());

    // A stream that plays again starts the back-off anew.
    rec.clear();
    server.kill();
    ASSERT_TRUE(processEventsUntil([&] { return rec.last() == S::Failed; }, kPlayTimeoutMs));
    EXPECT_EQ(player.reconnectDelayMs(), 1000);
}

// A short WAV file: silence, 16 kHz mono.
std::string wavOf(int milliseconds)
{
    const uint32_t bytes = uint32_t(16 * milliseconds) * 2;
    std::string out;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(char((v >> (8 * i)) & 0xff));
    };
    out += "RIFF";
    le(36 + bytes, 4);
    out += "WAVEfmt ";
    le(16, 4);
    le(1, 2); // PCM
    le(1, 2); // mono
    le(16000, 4);
    le(32000, 4);
    le(2, 2);
    le(16, 2);
    out += "data";
    le(bytes, 4);
    out.append(bytes, '\0');
    return out;
}

// The end of a stream that played counts as a drop too, whatever the source.
TEST(PlayerEndOfStream, AStreamThatEndsAfterPlayingIsReconnected)
{
    TempDir dir;
    const auto file = dir.write("short.wav", wavOf(300));
    GstPlayer player(kSink);
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(QStringLiteral("file://") + QString::fromStdString(file.string())));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    ASSERT_TRUE(rec.waitFor(S::Failed));
    EXPECT_EQ(player.reconnectDelayMs(), 1000);
    rec.clear();
    ASSERT_TRUE(rec.waitFor(S::Playing));
    EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Buffering, S::Playing }));
    player.stop();
}

TEST_F(PlayerTest, NoReconnectAfterStop)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    player.setSource(server.stationUrl(8));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    server.kill();
    ASSERT_TRUE(processEventsUntil([&] { return rec.last() != S::Playing; }, kPlayTimeoutMs));
    player.stop();
    EXPECT_EQ(player.reconnectDelayMs(), 0);
    rec.clear();
    server.clearEvents();
    ASSERT_TRUE(server.restart());
    idle(3000);
    EXPECT_TRUE(rec.states.empty());
    EXPECT_TRUE(server.events().empty());
}

TEST_F(PlayerTest, RapidStationChangesEndPlayingTheLastOne)
{
    GstPlayer player(kSink);
    Recorder rec(player);
    int last = 0;
    for (int i = 0; i < 200; ++i) {
        last = i % 8 + 1;
        ASSERT_TRUE(player.setSource(server.stationUrl(last)));
        // Let some of the streams get far enough to play before they are replaced.
        if (i % 10 == 0)
            processEventsUntil([&] { return rec.last() == S::Playing; }, 300);
        else
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(rec.waitFor(S::Playing));
    const QString lastPath = QStringLiteral("/encoder/cnr%1").arg(last);
    EXPECT_TRUE(processEventsUntil(
        [&] {
            const auto open = server.openSessions();
            return open.size() == 1 && open.front().path == lastPath;
        },
        15000))
        << "every replaced session is closed";
    EXPECT_FALSE(rec.inconsistent);
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(PlayerTest, DestroyedWhileConnectingBufferingOrPlaying)
{
    for (S wait : { S::Stopped, S::Buffering, S::Playing }) {
        SCOPED_TRACE(int(wait));
        {
            GstPlayer player(kSink);
            player.setStreamLatency(kLongLatencyMs);
            Recorder rec(player);
            player.setSource(server.stationUrl(2));
            if (wait != S::Stopped) {
                ASSERT_TRUE(rec.waitFor(wait));
            }
        }
        // Late messages of the gone player must find nothing to call; one that was buffering
        // had its first buffer due about two seconds on.
        idle(wait == S::Buffering ? 2500 : 300);
    }
    EXPECT_TRUE(processEventsUntil([&] { return server.openSessions().empty(); }, 10000));
}

// A set-up that fails stores nothing: every command tries again, and one that finds a
// working output plays.
TEST_F(PlayerTest, FailedSetUpReportsAnErrorAndIsTriedAgain)
{
    const struct
    {
        const char* sink;
        const char* mentions;
    } cases[] = {
        { "nosuchsink", "nosuchsink" },
        { "fakesink nosuchproperty=1", "nosuchproperty" },
        { "audiotestsrc", "输入" },
        { "fakesink ! ! fakesink", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        GstPlayer player(QString::fromUtf8(c.sink));
        Recorder rec(player);
        EXPECT_FALSE(player.setSource(server.stationUrl(1)));
        EXPECT_FALSE(player.stop());
        ASSERT_EQ(rec.errors.size(), 2u);
        EXPECT_TRUE(rec.errors[0].contains(QString::fromUtf8(c.mentions))) << rec.errors[0].toStdString();
        EXPECT_FALSE(rec.errors[0].endsWith(u'.') || rec.errors[0].endsWith(u' ')) << rec.errors[0].toStdString();
        EXPECT_TRUE(rec.states.empty());

        player.setAudioSink(kSink);
        ASSERT_TRUE(player.setSource(server.stationUrl(1)));
        ASSERT_TRUE(rec.waitFor(S::Playing));
        EXPECT_EQ(rec.errors.size(), 2u);
    }
}

// An output that fails only once the stream is there: a stream that never played, so the
// player gives up with a failure state and does not retry.
TEST_F(PlayerTest, OutputThatCannotOpenEndsInFailure)
{
    std::unique_ptr<GstElementFactory, decltype(&gst_object_unref)> pulse(
        gst_element_factory_find("pulsesink"), &gst_object_unref);
    if (!pulse)
        GTEST_SKIP() << "pulsesink is not installed here";
    GstPlayer player(QStringLiteral("pulsesink server=127.0.0.1:1"));
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(1)));
    ASSERT_TRUE(processEventsUntil([&] { return rec.last() == S::Failed; }, kPlayTimeoutMs));
    idle(2000);
    EXPECT_EQ(rec.last(), S::Failed);
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), S::Playing), 0);
    EXPECT_EQ(player.reconnectDelayMs(), 0);
}

} // namespace
