#include "GstPlayer.h"
#include "MessageBox.h"
#include "Settings.h"
#include "Tfrmabout.h"
#include "Tmainform.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("sonoril"));
    // The main window is never shown, so only its closing ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString title = QApplication::applicationDisplayName();

    QStringList problems;
    const radio::Settings settings = radio::readSettings(&problems);
    if (!problems.isEmpty()) {
        const QString text = QStringLiteral("设置有误，已改用默认值：\n\n") + problems.join(u'\n');
        for (const QString& problem : problems)
            std::fprintf(stderr, "sonoril: %s\n", qPrintable(problem));
        MessageBox::ok(nullptr, MessageBox::Icon::Warning, title, text);
    }

    QString why;
    if (!radio::playerAvailable(&why)) {
        std::fprintf(stderr, "sonoril: %s\n", qPrintable(why));
        MessageBox::ok(nullptr, MessageBox::Icon::Critical, title, why);
        return 1;
    }

    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::fprintf(stderr, "sonoril: no system tray yet; the icon appears when one starts.\n");

    Tmainform mainform(
        new radio::GstPlayer(settings.audioSink), [settings](int station) { return settings.stationUrl(station); });
    Tfrmabout frmabout(settings.authorSite, QUrl(settings.homePage));
    mainform.setAboutBox(&frmabout);
    QObject::connect(&mainform, &Tmainform::closed, &app, &QApplication::quit, Qt::QueuedConnection);
    return app.exec();
}
