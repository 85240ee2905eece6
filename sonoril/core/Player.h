#pragma once

#include <QObject>
#include <QString>

namespace radio {

// The stream player behind the tray menu. Two calls; everything else arrives as signals
// on the thread that owns the player (the GUI thread).
class Player : public QObject
{
    Q_OBJECT
public:
    // What the player is doing. Connecting, Buffering and Playing are the three steps the
    // notices follow.
    enum class State {
        Stopped,
        Connecting,
        Buffering,
        Playing,
        Failed, // the stream could not be opened or was lost; no notice is shown for it
    };
    Q_ENUM(State)

    using QObject::QObject;
    ~Player() override = default;

    // Connect to `url` and play it, replacing whatever plays now. Returns false and emits
    // error() when the call itself fails (for example a set-up that cannot be done).
    virtual bool setSource(const QString& url) = 0;
    virtual bool stop() = 0;

    // Software volume, linear: 1.0 plays as sent, 0.5 at half the amplitude. It stays for
    // every later station.
    virtual void setVolume(double volume) = 0;
    virtual double volume() const = 0;

signals:
    void stateChanged(radio::Player::State oldState, radio::Player::State newState);
    // A failure of one of the two calls, or a stream that cannot be heard because no audio
    // output exists (said once, while the player keeps trying); the text is the player's own
    // description, without trailing blanks and full stops.
    void error(const QString& description);
};

using State = Player::State;

} // namespace radio
