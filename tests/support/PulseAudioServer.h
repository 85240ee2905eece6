#pragma once

#include "SoundServer.h"
#include "TempDir.h"

#include <QProcess>
#include <memory>

// PulseAudio with none of the system's default modules (no hardware, no session bus), the
// null sink and a socket any client may use, in a folder of its own (runtime, state and home).
// It runs as root too, without system mode.
class PulseAudioServer : public SoundServer
{
public:
    PulseAudioServer();
    ~PulseAudioServer() override;

    // Whether pulseaudio and its tools are installed.
    static bool available();

    QString name() const override { return QStringLiteral("PulseAudio"); }
    bool installed() const override { return available(); }
    bool start() override;
    void kill() override;
    void stop() override;
    bool running() const override;
    // "unix:<folder>/native"
    QString address() const override;

protected:
    QString clientConfigPath() const override;

private:
    TempDir m_dir;
    std::unique_ptr<QProcess> m_process;
};
