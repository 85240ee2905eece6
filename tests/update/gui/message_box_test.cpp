// The message boxes of both programs (common/MessageBox), shown for real on the offscreen display.
#include "Failures.h"
#include "MessageBox.h"
#include "QtChinese.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs `act` on the box once it is up, from inside its own event loop.
void whenShown(const std::function<void(QMessageBox&)>& act)
{
    // The zero timer fires once an event loop runs, which is the box's own loop, so whenShown has
    // to be called before the blocking call that opens the box. `act` is captured by copy because
    // the timer fires after this function has returned.
    QTimer::singleShot(0, [act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        act(*box);
    });
}

QStringList buttonTexts(const QMessageBox& box)
{
    QStringList texts;
    for (QAbstractButton* b : box.buttons())
        texts << b->text();
    // The order of the buttons depends on the platform's style, so the texts are sorted before
    // they are compared.
    texts.sort();
    return texts;
}

TEST(MessageBoxTest, ButtonsReadAsOnAChineseDesktop)
{
    QStringList okTexts;
    whenShown([&](QMessageBox& box) {
        okTexts = buttonTexts(box);
        box.button(QMessageBox::Ok)->click();
    });
    MessageBox::ok(nullptr, MessageBox::Icon::None, QStringLiteral("提示"), QStringLiteral("程序已更新！"));
    EXPECT_EQ(okTexts, QStringList { QStringLiteral("确定") });

    // The mnemonics answer from the keyboard: Y for Yes, N for No.
    for (const auto& [key, answer] :
        { std::pair { Qt::Key_Y, MessageBox::Yes }, std::pair { Qt::Key_N, MessageBox::No } }) {
        QStringList texts;
        // Before C++20 a lambda cannot capture a structured binding, so the key gets an init
        // capture of its own.
        whenShown([&, key = key](QMessageBox& box) {
            texts = buttonTexts(box);
            QTest::keyClick(&box, key);
        });
        EXPECT_EQ(MessageBox::yesNo(nullptr, MessageBox::Icon::Question, QStringLiteral("信息提示"),
                      QStringLiteral("正在下载文件，要退出吗？")),
            answer);
        EXPECT_EQ(texts, (QStringList { QStringLiteral("否(&N)"), QStringLiteral("是(&Y)") }));
    }
}

// The updater's failure box with 3,000 names stays on the screen, its button within reach.
TEST(MessageBoxTest, LongFailureBoxFitsTheScreen)
{
    std::vector<upd::FailedFile> failed;
    for (int i = 0; i < 3000; ++i)
        failed.push_back(
            { "数据\\第" + std::to_string(i) + "首歌曲的名字相当长的文件.dat", upd::RowFailure::HttpStatus });
    const std::string text = upd::failureBoxText(failed);
    QRect shown, button;
    whenShown([&](QMessageBox& box) {
        shown = box.frameGeometry();
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        // Both rectangles are read before the click, while the box is still up. The button's own
        // position is relative to its parent, so it is mapped to global coordinates to be
        // comparable with the screen.
        button = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
        ok->click();
    });
    MessageBox::ok(nullptr, MessageBox::Icon::Warning, QStringLiteral("错误提示"), QString::fromStdString(text));

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Stays empty if the callback never measured a box, which the checks below should not mistake
    // for a fit.
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(screen.contains(shown)) << shown.height() << " px high on a screen of " << screen.height();
    EXPECT_TRUE(screen.contains(button));
}

TEST(MessageBoxTest, QtsOwnTextsAreChinese)
{
    // Shows that the source text comes back while no translation is installed, so the Chinese text
    // below can only come from installQtChinese.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    ASSERT_TRUE(installQtChinese(*QCoreApplication::instance()));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
