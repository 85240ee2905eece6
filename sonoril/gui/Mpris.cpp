/*
 * Bridges D-Bus clients and the tray form: the two adaptors forward calls and property reads here,
 * and commands go on to the form. The way back is by signals: the player's state changes set
 * m_active, from which the playback status is read, and a station choice republishes the metadata.
 * Nothing is announced until registerOn has stored the bus, though state is tracked from
 * construction. The form is held weakly, so after its end reads fall back to defaults and commands
 * do nothing.
 */
#include "Mpris.h"

#include "Player.h"
#include "Tmainform.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>
#include <algorithm>

namespace {
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kNoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");
} // namespace

Mpris::Mpris(Tmainform* form, QObject* parent)
    : QObject(parent)
    , m_form(form)
{
    // Both adaptors become children of this object, which deletes them; ExportAdaptors finds them
    // there, so they must exist before registerOn.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
    if (radio::Player* player = form->player())
        connect(player, &radio::Player::stateChanged, this,
            [this](radio::State, radio::State newState) { onStateChanged(newState); });
    connect(form, &Tmainform::stationChosen, this, &Mpris::onStationChosen);
}

Mpris::~Mpris()
{
    if (m_bus && m_bus->isConnected()) {
        m_bus->unregisterService(ServiceName);
        m_bus->unregisterObject(ObjectPath);
    }
}

bool Mpris::registerOn(QDBusConnection bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (!bus.registerObject(ObjectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    // Stored before the name is requested, so the destructor withdraws the object even when the
    // name is refused.
    m_bus = bus;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        ServiceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

QString Mpris::playbackStatus() const
{
    return m_active ? QStringLiteral("Playing") : QStringLiteral("Stopped");
}

// Station 3 gives the track id /org/sonoril/station/3 and its caption; station 0, nothing chosen
// yet, gives the NoTrack path alone.
QVariantMap Mpris::metadata() const
{
    const int station = m_form ? m_form->lastStation() : 0;
    if (station == 0)
        return { { QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(kNoTrack)) } };
    return {
        { QStringLiteral("mpris:trackid"),
            QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/sonoril/station/%1").arg(station))) },
        { QStringLiteral("xesam:title"), Tmainform::stationCaption(station) },
    };
}

bool Mpris::hasStation() const
{
    return m_form && m_form->lastStation() != 0;
}

void Mpris::play()
{
    // Already on its way or playing: Play changes nothing, as the interface asks.
    if (m_active || !hasStation())
        return;
    // The form is also the timer's context, so a form destroyed before the next turn cancels the
    // call. The station is read when the call runs.
    QTimer::singleShot(0, m_form, [form = m_form] { form->playStation(form->lastStation()); });
}

void Mpris::playPause()
{
    if (m_active)
        stop();
    else
        play();
}

void Mpris::stop()
{
    // Also when stopped: a station that failed may have a reconnect pending, and this ends it.
    if (m_form)
        QTimer::singleShot(0, m_form, [form = m_form] { form->stopPlaying(); });
}

void Mpris::raise()
{
    if (m_form)
        QTimer::singleShot(0, m_form, [form = m_form] { form->showAbout(); });
}

void Mpris::quit()
{
    if (m_form)
        QTimer::singleShot(0, m_form, [form = m_form] { form->close(); });
}

double Mpris::volume() const
{
    const radio::Player* player = m_form ? m_form->player() : nullptr;
    return player ? player->volume() : 1.0;
}

// Set at once, not on the next turn: it opens no box and the caller may read it back.
void Mpris::setVolume(double volume)
{
    radio::Player* player = m_form ? m_form->player() : nullptr;
    if (!player)
        return;
    // Compared with what the player reports afterwards, not with the argument: -0.5 on a player
    // already at 0 sends no signal.
    const double before = player->volume();
    player->setVolume(std::max(0.0, volume)); // below 0 means 0, as the interface says
    if (player->volume() != before)
        propertiesChanged(kPlayer, { { QStringLiteral("Volume"), player->volume() } });
}

void Mpris::onStateChanged(radio::State newState)
{
    const bool active = newState == radio::State::Connecting || newState == radio::State::Buffering
        || newState == radio::State::Playing;
    // Connecting, Buffering and Playing count as one state, so a normal start sends a single
    // "Playing" signal.
    if (active == m_active)
        return;
    m_active = active;
    propertiesChanged(kPlayer, { { QStringLiteral("PlaybackStatus"), playbackStatus() } });
}

void Mpris::onStationChosen()
{
    // The form stores the station before it emits stationChosen, so metadata() already describes
    // the new one and CanPlay can be stated as true.
    propertiesChanged(kPlayer,
        { { QStringLiteral("Metadata"), metadata() }, { QStringLiteral("CanPlay"), true },
            { QStringLiteral("CanPause"), true } });
}

void Mpris::propertiesChanged(const QString& interface, const QVariantMap& changed)
{
    if (!m_bus || !m_bus->isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The argument order is fixed by the D-Bus Properties interface; the empty last list means no
    // property is invalidated without its value.
    signal << interface << changed << QStringList {};
    m_bus->send(signal);
}
