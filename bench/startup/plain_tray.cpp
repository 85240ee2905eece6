// The peer of the radio's start-up: a bare Qt tray icon, shown at once.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon icon { QIcon(pixmap) };
    icon.setToolTip(QStringLiteral("startup-plain-tray"));
    icon.show();
    return app.exec();
}
