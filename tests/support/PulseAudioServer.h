#pragma once

#include "TempDir.h"

#include <QProcess>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

// A PulseAudio sound server of the test's own, with one null sink ("out") as its only
// output, in a folder of its own (runtime, state and home), listening on a socket there. It
// runs as root too, as CI does, without system mode.
class PulseAudioServer
{
public:
    PulseAudioServer();
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    // Whether pulseaudio and parec are installed; tests skip without them.
    static bool available();

    // Starts the server and waits until it answers. False with errorString() when it does not.
    bool start();
    // SIGKILL, as a crash would; waits until it is gone.
    void kill();
    void stop();
    bool running() const;

    // "unix:<folder>/native"
    QString address() const;
    QString sinkName() const { return QStringLiteral("out"); }
    QString errorString() const { return m_error; }
    // PULSE_SERVER and a client configuration without autospawn, for this process's own
    // clients (the player under test) and for the programs it starts.
    void exportToEnvironment() const;

private:
    TempDir m_dir;
    std::unique_ptr<QProcess> m_process;
    QString m_error;
};

// Records the null sink's monitor at 48 kHz mono and notes when sound starts: the moment of
// the first sample above a threshold after at least `quiet` of silence (or after the start).
// Each sample is dated by when its block came in, less the samples that followed it there.
class SoundRecorder
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SoundRecorder(const PulseAudioServer& server);
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    bool start();
    void stop();
    QString errorString() const { return m_error; }

    // Onsets of sound (after silence) at or after `since`.
    std::vector<Clock::time_point> onsetsSince(Clock::time_point since) const;
    std::optional<Clock::time_point> firstOnsetSince(Clock::time_point since) const;
    // When sound was last heard; none when never.
    std::optional<Clock::time_point> lastSound() const;
    // Whether sound was heard within `window` of now.
    bool soundingNow(std::chrono::milliseconds window = std::chrono::milliseconds(200)) const;
    // Stretches of silence of at least `minimum` that began at or after `since` and ended
    // by sound again: the drop-outs of a stream that kept playing.
    int gapsSince(Clock::time_point since, std::chrono::milliseconds minimum) const;

private:
    void readLoop();

    QString m_address;
    QString m_device;
    QString m_error;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_onsets;
    struct Gap
    {
        Clock::time_point begin, end;
    };
    std::vector<Gap> m_gaps;
    std::optional<Clock::time_point> m_lastSound;
};
