#pragma once

#include <QString>
#include <QStringList>

namespace radio {

// The radio's settings, group [radio] of $XDG_CONFIG_HOME/sonoril/sonoril.ini. Every value
// has a default, so a missing file or key is never a problem.
struct Settings
{
    // Loopback until the user names a real relay: a guessed public host would send every
    // station request to a stranger, while 127.0.0.1 fails at once and harmlessly.
    static inline const QString DefaultStreamHost = QStringLiteral("127.0.0.1");
    static constexpr int DefaultStreamPort = 554;
    static inline const QString DefaultHomePage = QStringLiteral("http://www.example.org/ondaro/");
    static inline const QString DefaultAuthorSite = QStringLiteral("www.example.org");
    static inline const QString DefaultAudioSink = QStringLiteral("autoaudiosink");

    QString streamHost = DefaultStreamHost;
    int streamPort = DefaultStreamPort;
    QString homePage = DefaultHomePage;
    QString authorSite = DefaultAuthorSite;
    QString audioSink = DefaultAudioSink;

    // "rtsp://HOST:PORT/encoder/cnrN", the address of station `n` (1 to 8).
    QString stationUrl(int n) const;
};

// Where the settings live for this user.
QString settingsFilePath();

// Reads the settings from `path`. A value that does not parse keeps its default and adds one
// readable line to `problems` (when given); nothing here throws.
Settings readSettings(const QString& path, QStringList* problems = nullptr);
inline Settings readSettings(QStringList* problems = nullptr)
{
    return readSettings(settingsFilePath(), problems);
}

// Whether `host` can stand between "rtsp://" and ":PORT" as it is.
bool isValidStreamHost(const QString& host);

} // namespace radio
