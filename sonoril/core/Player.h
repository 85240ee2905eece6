#pragma once

#include <QObject>
#include <QString>

namespace radio {

// Player states as the tray window sees them.
enum PlayerState : int {
    Stopped = 0,
    Connecting = 1,
    Buffering = 2,
    Playing = 3,
    Failed = 5, // the stream could not be opened (no notice is shown for it)
};

// The stream player behind the tray menu. Two calls; everything else arrives as signals
// on the thread that owns the player (the GUI thread).
class Player : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Player() override = default;

    // Connect to `url` and play it, replacing whatever plays now. Returns false and emits
    // error() when the call itself fails (for example a set-up that cannot be done).
    virtual bool setSource(const QString& url) = 0;
    virtual bool stop() = 0;

signals:
    void stateChanged(int oldState, int newState);
    void statusText(const QString& text);
    // A failure of one of the two calls, or a stream that cannot be heard because no audio
    // output exists (said once, while the player keeps trying); the text is the player's own
    // description, without trailing blanks and full stops.
    void error(const QString& description);
};

} // namespace radio
