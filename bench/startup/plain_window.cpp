// The peer of the updater's start-up: a bare Qt window of the same size, shown at once.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("startup-plain-window"));
    window.setFixedSize(468, 279);
    window.show();
    return app.exec();
}
