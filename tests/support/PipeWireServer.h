#pragma once

#include "SoundServer.h"
#include "TempDir.h"

#include <QProcess>
#include <memory>
#include <vector>

// PipeWire as a desktop runs it: pipewire, WirePlumber as its session manager and
// pipewire-pulse for PulseAudio clients, with a session bus of its own (WirePlumber needs
// one), all in a folder of its own. The null sink is loaded through pipewire-pulse.
class PipeWireServer : public SoundServer
{
public:
    PipeWireServer();
    ~PipeWireServer() override;

    static bool available();

    QString name() const override { return QStringLiteral("PipeWire"); }
    bool installed() const override { return available(); }
    bool start() override;
    void kill() override;
    void stop() override;
    bool running() const override;
    // "unix:<folder>/run/pulse/native", pipewire-pulse's socket.
    QString address() const override;

protected:
    QString clientConfigPath() const override;

private:
    bool startBus();
    bool launch(const QString& program);
    QString log() const;

    TempDir m_dir;
    QProcess m_bus;
    QString m_busAddress;
    std::vector<std::unique_ptr<QProcess>> m_processes; // the servers, in start order
};
