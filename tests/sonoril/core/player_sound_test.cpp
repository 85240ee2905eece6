// The player through a real sound server of the test's own (PulseAudio, or PipeWire when
// TEST_SOUND_SERVER=pipewire) with a null sink, whose monitor is recorded. "Playing" must come
// when the sound does, the default output must follow the sound server as it comes and goes,
// and sound must come back as soon as what it lost returns.
#include "GstPlayer.h"
#include "PlayerRecorder.h"
#include "support/RtspServerProcess.h"
#include "support/SoundServer.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace player_test;
using namespace std::chrono_literals;
using radio::GstPlayer;
using Clock = std::chrono::steady_clock;

namespace {

// The first sound must be heard within this of the "playing" report, either side.
constexpr auto kHeardWithin = 250ms;
// A station or sound server that returns is heard again within this.
constexpr auto kBackWithin = 2000ms;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A sound server's socket with nobody answering on it, as a server that hangs or is still
// starting: clients connect and wait half a minute for a greeting that never comes.
class SilentSocket
{
public:
    explicit SilentSocket(std::string path)
        : m_path(std::move(path))
    {
        sockaddr_un address {};
        if (m_path.size() >= sizeof(address.sun_path))
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        ::unlink(m_path.c_str()); // the dead server's
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0
            && (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                || ::listen(m_fd, 64) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentSocket()
    {
        if (m_fd >= 0) {
            ::close(m_fd); // waiting clients get their connection reset
            ::unlink(m_path.c_str());
        }
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    bool listening() const { return m_fd >= 0; }

private:
    std::string m_path;
    int m_fd = -1;
};

// The longest turn of the event loop while it lives: how long the thread was held at most.
class LongestTurn
{
public:
    LongestTurn()
    {
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_tick.start(20);
    }
    // Including a turn that lasts until now.
    double ms() const
    {
        return std::chrono::duration<double, std::milli>(std::max(m_longest, Clock::now() - m_last)).count();
    }

private:
    QTimer m_tick;
    Clock::time_point m_last = Clock::now();
    Clock::duration m_longest {};
};

class PlayerSoundTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse->installed()) << pulse->name().toStdString() << " and its tools are not installed";
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        ASSERT_TRUE(pulse->start()) << pulse->errorString().toStdString();
        pulse->exportToEnvironment();
        ASSERT_TRUE(recorder.start()) << recorder.errorString().toStdString();
    }

    // Waits until the recorder hears nothing, so the next onset is the next stream's.
    bool silence()
    {
        return processEventsUntil([&] { return !recorder.soundingNow(300ms); }, 10000);
    }

    RtspServerProcess server;
    std::unique_ptr<SoundServer> pulse = SoundServer::fromEnvironment();
    SoundRecorder recorder { *pulse };
};

TEST_F(PlayerSoundTest, PlayingIsReportedWhenTheSoundIsHeard)
{
    for (const char* sink : { "pulsesink", "autoaudiosink" }) {
        SCOPED_TRACE(sink);
        GstPlayer player(QString::fromLatin1(sink));
        Recorder rec(player);
        for (int station : { 1, 4, 2 }) {
            SCOPED_TRACE(station);
            ASSERT_TRUE(silence());
            rec.clear();
            const auto click = Clock::now();
            ASSERT_TRUE(player.setSource(server.stationUrl(station)));
            ASSERT_TRUE(rec.waitFor(S::Playing));
            ASSERT_TRUE(processEventsUntil([&] { return recorder.firstOnsetSince(click).has_value(); }, 10000))
                << "no sound after playing";
            const auto heard = *recorder.firstOnsetSince(click);
            const auto playing = *rec.stampOf(S::Playing);
            const double late = msBetween(playing, heard);
            std::printf("[%s station %d] click to sound %.0f ms, to playing %.0f ms, sound after playing %+.0f ms\n",
                sink, station, msBetween(click, heard), msBetween(click, playing), late);
            EXPECT_LE(std::abs(late), double(std::chrono::milliseconds(kHeardWithin).count()));
            EXPECT_EQ(rec.states, (std::vector<radio::State> { S::Connecting, S::Buffering, S::Playing }));
            player.stop();
        }
        EXPECT_TRUE(rec.errors.empty());
    }
}

// No sound server at the start: autoaudiosink finds only its fake sink. That is a failure to
// play, said once, never "playing"; the player tries again until the server is there.
TEST_F(PlayerSoundTest, NoOutputUntilTheSoundServerStarts)
{
    recorder.stop();
    pulse->kill();
    GstPlayer player(QStringLiteral("autoaudiosink"));
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(3)));
    ASSERT_TRUE(rec.waitFor(S::Failed));
    // Two tries later, still nothing, and still one error.
    ASSERT_TRUE(
        processEventsUntil([&] { return std::count(rec.states.begin(), rec.states.end(), S::Failed) >= 3; }, 30000));
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), S::Playing), 0);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.errors[0].contains(QStringLiteral("音频输出"))) << rec.errors[0].toStdString();
    EXPECT_GT(player.reconnectDelayMs(), 0);

    ASSERT_TRUE(pulse->start()) << pulse->errorString().toStdString();
    const auto back = Clock::now();
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(rec.waitFor(S::Playing, 30000));
    EXPECT_TRUE(processEventsUntil([&] { return recorder.firstOnsetSince(back).has_value(); }, 5000));
    EXPECT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(player.reconnectDelayMs(), 0);
}

// The sound server dies while a station plays and is gone for 10 s: once it is back the player
// plays into it again by itself, at once rather than after its pauses.
TEST_F(PlayerSoundTest, SoundServerDownForTenSecondsIsHeardAgainAtOnce)
{
    GstPlayer player(QStringLiteral("autoaudiosink"));
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(6)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    ASSERT_TRUE(processEventsUntil([&] { return recorder.soundingNow(); }, 5000));

    rec.clear();
    recorder.stop();
    pulse->kill();
    ASSERT_TRUE(rec.waitFor(S::Failed));
    idle(10000);
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), S::Playing), 0);

    ASSERT_TRUE(pulse->start()) << pulse->errorString().toStdString();
    const auto back = Clock::now();
    ASSERT_TRUE(recorder.start());
    ASSERT_TRUE(rec.waitFor(S::Playing, 30000));
    // Heard at all is what this asks (how soon is the report's to say, below); a recorder that
    // attaches to the new server late on a loaded machine must not fail it.
    ASSERT_TRUE(processEventsUntil([&] { return recorder.firstOnsetSince(back).has_value(); }, 15000));
    // A fresh null sink renders in blocks of up to 2 s until the recorder's request for short
    // ones takes hold, so its monitor dates the first sound late. The report of playing, which
    // the first test holds to the sound, stands for it here.
    const double after = msBetween(back, *rec.stampOf(S::Playing));
    std::printf("[%s] playing %.0f ms after the sound server returned, heard on the monitor after %.0f ms\n",
        qPrintable(pulse->name()), after, msBetween(back, *recorder.firstOnsetSince(back)));
    EXPECT_LE(after, double(kBackWithin.count()));
    EXPECT_LE(rec.errors.size(), 1u) << "at most the one notice of the missing output";
}

// The player goes while it waits for an output to come back: nothing of it is left behind.
TEST_F(PlayerSoundTest, DestroyedWhileWaitingForAnOutput)
{
    {
        GstPlayer player(QStringLiteral("autoaudiosink"));
        Recorder rec(player);
        ASSERT_TRUE(player.setSource(server.stationUrl(4)));
        ASSERT_TRUE(rec.waitFor(S::Playing));
        recorder.stop();
        pulse->kill();
        // The drop, then a try that finds no output.
        ASSERT_TRUE(processEventsUntil(
            [&] { return std::count(rec.states.begin(), rec.states.end(), S::Failed) >= 2; }, 20000));
        EXPECT_GT(player.reconnectDelayMs(), 0);
    }
    idle(300);
}

// The sound server dies and something holds its socket without answering. The player's looks
// for an output, its retries and the user's commands must not hold its thread meanwhile: a
// station whose output waits on the silent server, a stop behind it and another station all
// return at once. Once a real server is there again, the last command is the one heard, at once.
TEST_F(PlayerSoundTest, ASoundServerThatDoesNotAnswerHoldsNothingUp)
{
    GstPlayer player(QStringLiteral("autoaudiosink"));
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(5)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    recorder.stop();
    pulse->kill();
    ASSERT_TRUE(
        processEventsUntil([&] { return std::count(rec.states.begin(), rec.states.end(), S::Failed) >= 2; }, 20000));

    ASSERT_TRUE(pulse->address().startsWith(QLatin1String("unix:")));
    {
        const SilentSocket silent(pulse->address().mid(5).toStdString());
        ASSERT_TRUE(silent.listening()) << std::strerror(errno);
        const LongestTurn turns;
        idle(3000); // a few probes and a retry's pause
        ASSERT_TRUE(player.setSource(server.stationUrl(6)));
        idle(1500); // its output is being looked for on the silent server
        ASSERT_TRUE(player.stop());
        EXPECT_EQ(rec.last(), S::Stopped);
        idle(1000);
        rec.clear();
        ASSERT_TRUE(player.setSource(server.stationUrl(7)));
        EXPECT_EQ(rec.states, std::vector<radio::State> { S::Connecting }) << "reported at once";
        idle(1500);
        std::printf("[%s] longest turn of the event loop %.0f ms with a silent sound server\n",
            qPrintable(pulse->name()), turns.ms());
        EXPECT_LT(turns.ms(), 1000.0); // a state change on this thread would take 30 s
    }

    ASSERT_TRUE(pulse->start()) << pulse->errorString().toStdString();
    const auto back = Clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return rec.last() == S::Playing; }, 30000));
    EXPECT_LE(msBetween(back, *rec.stampOf(S::Playing)), double(kBackWithin.count()));
    EXPECT_TRUE(processEventsUntil(
        [&] {
            const auto open = server.openSessions();
            return open.size() == 1 && open.front().path == "/encoder/cnr7";
        },
        5000));
}

// The player goes while its state changes wait on a sound server that does not answer: it
// waits for them only briefly, and what is left ends by itself once the server gives up.
TEST_F(PlayerSoundTest, DestroyedWhileAStateChangeWaitsOnASilentSoundServer)
{
    recorder.stop();
    pulse->kill();
    ASSERT_TRUE(pulse->address().startsWith(QLatin1String("unix:")));
    {
        const SilentSocket silent(pulse->address().mid(5).toStdString());
        ASSERT_TRUE(silent.listening()) << std::strerror(errno);
        const auto before = Clock::now();
        {
            GstPlayer player(QStringLiteral("autoaudiosink"));
            Recorder rec(player);
            ASSERT_TRUE(player.setSource(server.stationUrl(3)));
            idle(500);
            ASSERT_TRUE(player.stop());
            ASSERT_TRUE(player.setSource(server.stationUrl(4)));
        }
        const double took = msBetween(before, Clock::now());
        std::printf("[%s] commands and the player's end took %.0f ms with a silent sound server\n",
            qPrintable(pulse->name()), took);
        EXPECT_LT(took, 3500.0);
    }
    idle(1000); // the server's socket is gone: the state change left behind ends now
}

// The station's server is gone for 20 s while it plays: the player sounds again within moments
// of its return, however far its pauses between tries have grown.
TEST_F(PlayerSoundTest, StationDownForTwentySecondsIsHeardAgainAtOnce)
{
    GstPlayer player(QStringLiteral("autoaudiosink"));
    Recorder rec(player);
    ASSERT_TRUE(player.setSource(server.stationUrl(2)));
    ASSERT_TRUE(rec.waitFor(S::Playing));
    ASSERT_TRUE(processEventsUntil([&] { return recorder.soundingNow(); }, 5000));

    server.kill();
    const auto gone = Clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return !recorder.soundingNow(300ms); }, 30000));
    processEventsUntil([&] { return Clock::now() - gone >= 20s; }, 30000);
    EXPECT_GT(player.reconnectDelayMs(), 0) << "a reconnect is pending";

    ASSERT_TRUE(server.restart()) << server.errorString().toStdString();
    const auto back = Clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return recorder.firstOnsetSince(back).has_value(); }, 40000));
    const double after = msBetween(back, *recorder.firstOnsetSince(back));
    std::printf("[%s] sound %.0f ms after the station returned\n", qPrintable(pulse->name()), after);
    EXPECT_LE(after, double(kBackWithin.count()));
    EXPECT_TRUE(rec.errors.empty()) << "a lost station is no failed call";
}

} // namespace
