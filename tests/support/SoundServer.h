#pragma once

#include "ChildProcess.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

// A sound server of the test's own, in a folder of its own, with one null sink ("out") as its
// only output, reached through the PulseAudio protocol on a socket there: PulseAudio itself,
// or PipeWire with pipewire-pulse and WirePlumber. Both run as root too, as CI does.
class SoundServer
{
public:
    virtual ~SoundServer() = default;

    // The server TEST_SOUND_SERVER names: "pipewire", or PulseAudio when unset.
    static std::unique_ptr<SoundServer> fromEnvironment();

    // "PulseAudio" or "PipeWire".
    virtual QString name() const = 0;
    // Whether its programs and the PulseAudio tools are installed; tests skip without them.
    virtual bool installed() const = 0;
    // Starts the server and waits until it answers with its sink in place. False with
    // errorString() when it does not.
    virtual bool start() = 0;
    // SIGKILL, as a crash would; waits until it is gone.
    virtual void kill() = 0;
    virtual void stop() = 0;
    virtual bool running() const = 0;

    // "unix:<folder>/..."
    virtual QString address() const = 0;
    QString sinkName() const { return QStringLiteral("out"); }
    QString errorString() const { return m_error; }
    // PULSE_SERVER and a client configuration without autospawn, for this process's own
    // clients (the player under test) and for the programs it starts.
    void exportToEnvironment() const;
    // The same as KEY=VALUE lines, for a program started with an environment of its own.
    QStringList clientEnvironment() const;

protected:
    // Where the client configuration lives.
    virtual QString clientConfigPath() const = 0;
    // Polls `pactl info` until the server answers with "out" as its default sink.
    bool awaitReady(const std::function<bool()>& alive, int timeoutMs);
    QString m_error;
};

// Records the null sink's monitor at 48 kHz mono and notes when sound starts: the moment of
// the first sample above a threshold after at least `quiet` of silence (or after the start).
// Each sample is dated by when its block came in, less the samples that followed it there.
class SoundRecorder
{
public:
    using Clock = std::chrono::steady_clock;
    // A step between two samples this large (of 32767) is a click: the test tones and
    // stations move far less from one sample to the next.
    static constexpr int JumpStep = 8192;

    explicit SoundRecorder(const SoundServer& server);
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
    // The level of the blocks that came in within [from, to): the median of their largest
    // absolute samples, so a lone click does not count. None when none came.
    std::optional<int> levelBetween(Clock::time_point from, Clock::time_point to) const;
    // Steps of at least JumpStep between neighbouring samples within [from, to).
    int jumpsBetween(Clock::time_point from, Clock::time_point to) const;

private:
    void readLoop(int fd);

    QString m_address;
    QString m_device;
    QString m_error;
    std::unique_ptr<ChildProcess> m_recorder; // parec, writing the samples to its output
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_onsets;
    struct Gap
    {
        Clock::time_point begin, end;
    };
    std::vector<Gap> m_gaps;
    struct Block
    {
        Clock::time_point at;
        int peak;
    };
    std::vector<Block> m_blocks;
    std::vector<Clock::time_point> m_jumps;
    std::optional<int> m_previous; // the last sample, for the next block's first step
    std::optional<Clock::time_point> m_lastSound;
};
