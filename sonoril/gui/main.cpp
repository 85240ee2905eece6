#include "GstPlayer.h"
#include "MessageBox.h"
#include "Mpris.h"
#include "QtChinese.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "Tfrmabout.h"
#include "Tmainform.h"
#include "TrayIcon.h"

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <future>

namespace {
// A tray host that never docks the icon still gets the media controls after this long.
constexpr int kMprisWaitMs = 2000;

struct Availability
{
    bool ok = false;
    QString why;
};
} // namespace

int main(int argc, char** argv)
{
    // GStreamer reads its whole plugin registry as it starts; that runs beside Qt's own start,
    // and its answer is awaited before anything is shown.
    std::future<Availability> availability = std::async(std::launch::async, [] {
        Availability a;
        a.ok = radio::playerAvailable(&a.why);
        return a;
    });

    QApplication app(argc, argv);
    installQtChinese(app);
    QApplication::setApplicationName(QStringLiteral("sonoril"));
    // The main window is never shown, so only its closing ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString title = QApplication::applicationDisplayName();

    // A second start leaves the running radio and its icon alone.
    SingleInstance instance;
    if (!instance.claim()) {
        std::fprintf(stderr, "sonoril: already running\n");
        return 0;
    }

    // Without a player there is nothing to offer: no icon, no notice, only the reason.
    const Availability player = availability.get();
    if (!player.ok) {
        std::fprintf(stderr, "sonoril: %s\n", qPrintable(player.why));
        MessageBox::ok(nullptr, MessageBox::Icon::Critical, title, player.why);
        return 1;
    }

    QStringList problems;
    const radio::Settings settings = radio::readSettings(&problems);
    if (!problems.isEmpty()) {
        const QString text = QStringLiteral("设置有误，已改用默认值：\n\n") + problems.join(u'\n');
        for (const QString& problem : problems)
            std::fprintf(stderr, "sonoril: %s\n", qPrintable(problem));
        MessageBox::ok(nullptr, MessageBox::Icon::Warning, title, text);
    }

    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::fprintf(stderr, "sonoril: no system tray yet; the icon appears when one starts.\n");

    Tmainform mainform(std::make_unique<radio::GstPlayer>(settings.audioSink),
        [settings](int station) { return settings.stationUrl(station); });
    mainform.setAboutBoxFactory(
        [settings] { return std::make_unique<Tfrmabout>(settings.authorSite, QUrl(settings.homePage)); });
    QObject::connect(&mainform, &Tmainform::closed, &app, &QApplication::quit, Qt::QueuedConnection);
    Mpris mpris(&mainform);
    // The media-player name on the bus waits until the tray host has docked the icon: the
    // icon's first frame needs none of it. With no tray host to wait for, it comes at once.
    const auto registerMpris = [&mpris] {
        if (!mpris.registerOn(QDBusConnection::sessionBus()) && QDBusConnection::sessionBus().isConnected())
            std::fprintf(stderr, "sonoril: the media controls cannot reach the radio: %s is taken\n",
                qPrintable(Mpris::ServiceName));
    };
    if (QSystemTrayIcon::isSystemTrayAvailable())
        whenIconPlaced(
            &mainform, [icon = QPointer(mainform.trayIcon())] { return icon ? icon->geometry() : QRect(); },
            kMprisWaitMs, registerMpris);
    else
        QTimer::singleShot(0, &mainform, registerMpris);
    return app.exec();
}
