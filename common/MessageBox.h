#pragma once

#include <QMessageBox>
#include <QString>

// Every message box of both programs goes through here, so tests can answer a box
// before it opens (setNextAnswer) and see what it said (lastShown). Its buttons read "确定",
// "是(&Y)" and "否(&N)".
class MessageBox
{
public:
    enum class Icon { None, Information, Question, Warning, Critical };
    enum Button {
        Ok = QMessageBox::Ok,
        Yes = QMessageBox::Yes,
        No = QMessageBox::No,
        NoButton = QMessageBox::NoButton
    };

    struct Shown
    {
        Icon icon = Icon::None;
        QString title;
        QString text;
        bool yesNo = false;
    };

    // Modal OK box.
    static void ok(QWidget* parent, Icon icon, const QString& title, const QString& text);
    // OK box that blocks nothing: it is shown and returned at once, and deletes itself once
    // answered or closed. The rest of the program, the tray menu above all, stays usable
    // meanwhile. An answer queued with setNextAnswer takes it instead (nullptr then); test
    // mode shows it all the same, since it waits for no one.
    static QMessageBox* notice(QWidget* parent, Icon icon, const QString& title, const QString& text);
    // Modal Yes/No box; returns Yes or No.
    static Button yesNo(QWidget* parent, Icon icon, const QString& title, const QString& text);

    // Test hooks. Answers queued with setNextAnswer are taken, in order, by the next boxes,
    // which are then not shown. In test mode no box is ever shown: an unanswered OK box
    // returns Ok and an unanswered Yes/No box returns No.
    static void setNextAnswer(Button answer);
    static void setTestMode(bool on);
    static int shownCount();
    static Shown lastShown();
    static QList<Shown> allShown();
    static void resetHistory();

private:
    static Button show(QWidget* parent, const Shown& box);
    static QMessageBox* make(QWidget* parent, const Shown& box);
};
