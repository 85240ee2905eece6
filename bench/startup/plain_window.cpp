// The peer of the updater's start-up: a bare Qt window of the same size with one label in
// Chinese and one button, shown at once, so both sides load a CJK font and draw text.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("startup-plain-window"));
    window.setFixedSize(468, 279);
    QLabel label(QStringLiteral("请选择升级服务器"), &window);
    label.move(140, 16);
    QPushButton button(QStringLiteral("下一步"), &window);
    button.setGeometry(376, 248, 75, 25);
    window.show();
    return app.exec();
}
