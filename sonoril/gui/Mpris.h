#pragma once

#include "Player.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <optional>

class Tmainform;

// The radio as an MPRIS2 media player on the session bus, which is how the desktop's media
// keys and media controls reach it. Live radio cannot pause: Pause stops, and Play starts the
// last station again. Commands run on the next turn of the event loop, so a call is answered
// at once even when the command ends in an error box.
class Mpris : public QObject
{
    Q_OBJECT
public:
    static inline const QString ServiceName = QStringLiteral("org.mpris.MediaPlayer2.sonoril");
    static inline const QString ObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");

    explicit Mpris(Tmainform* form, QObject* parent = nullptr);
    ~Mpris() override;

    // Exports the objects, then takes the name, so a client that sees the name finds them.
    // False when the bus is not there or the name is taken.
    bool registerOn(QDBusConnection bus);

    // "Playing" from the request on (connecting, buffering, playing), "Stopped" otherwise.
    QString playbackStatus() const;
    QVariantMap metadata() const;
    bool hasStation() const;
    // The player's own volume, kept for every later station.
    double volume() const;
    void setVolume(double volume);

    void play();
    void pause() { stop(); }
    void playPause();
    void stop();
    void raise();
    void quit();

private:
    void onStateChanged(radio::State newState);
    void onStationChosen();
    void propertiesChanged(const QString& interface, const QVariantMap& changed);

    QPointer<Tmainform> m_form;
    std::optional<QDBusConnection> m_bus;
    bool m_active = false; // the player is on its way to play or plays
};

class MprisRootAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit MprisRootAdaptor(Mpris* mpris)
        : QDBusAbstractAdaptor(mpris)
        , m_mpris(mpris)
    {
    }
    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return QStringLiteral("Ondaro"); }
    QString desktopEntry() const { return QStringLiteral("sonoril"); }
    // Stations come from the tray menu only; OpenUri takes nothing.
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public slots:
    void Raise() { m_mpris->raise(); }
    void Quit() { m_mpris->quit(); }

private:
    Mpris* m_mpris;
};

class MprisPlayerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPlay)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(Mpris* mpris)
        : QDBusAbstractAdaptor(mpris)
        , m_mpris(mpris)
    {
    }
    QString playbackStatus() const { return m_mpris->playbackStatus(); }
    double rate() const { return 1.0; }
    QVariantMap metadata() const { return m_mpris->metadata(); }
    double volume() const { return m_mpris->volume(); }
    void setVolume(double volume) { m_mpris->setVolume(volume); }
    qlonglong position() const { return 0; }
    // Play and Pause need a station to start again.
    bool canPlay() const { return m_mpris->hasStation(); }
    bool no() const { return false; }
    bool yes() const { return true; }

public slots:
    void Play() { m_mpris->play(); }
    void Pause() { m_mpris->pause(); }
    void PlayPause() { m_mpris->playPause(); }
    void Stop() { m_mpris->stop(); }
    // A live stream has no other track and no position to go to.
    void Next() { }
    void Previous() { }
    void Seek(qlonglong /*offset*/) { }
    void SetPosition(const QDBusObjectPath& /*track*/, qlonglong /*position*/) { }
    void OpenUri(const QString& /*uri*/) { }

signals:
    void Seeked(qlonglong position);

private:
    Mpris* m_mpris;
};
