// The message boxes of both programs, shown for real on the offscreen display.
#include "MessageBox.h"
#include "QtChinese.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs `act` on the box once it is up, from inside its own event loop.
void whenShown(const std::function<void(QMessageBox&)>& act)
{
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

TEST(MessageBoxTest, QtsOwnTextsAreChinese)
{
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    ASSERT_TRUE(installQtChinese(*QCoreApplication::instance()));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
}

} // namespace
