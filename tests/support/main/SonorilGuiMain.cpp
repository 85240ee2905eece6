// The entry of the radio's window tests: widgets, the program's name (its settings and bus names
// go by it), kept running with no window open, as the tray program is, and boxes answered at once.
#include "MessageBox.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("sonoril"));
    QApplication::setQuitOnLastWindowClosed(false);
    MessageBox::setTestMode(true);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
