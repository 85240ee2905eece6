/*
 * Builds the message boxes and records each one, with file-wide state through which tests answer
 * them in advance. ok() and yesNo() pack their arguments into a Shown for show(), which records
 * it, then takes a queued answer, falls back to the test-mode default or runs a modal box.
 * notice() shares the history and the queue but does not consult test mode. No lock guards this
 * state.
 */
#include "MessageBox.h"

#include <QAbstractButton>
#include <QList>
#include <memory>
#include <utility>

namespace {
QList<MessageBox::Button> g_answers;
bool g_testMode = false;
QList<MessageBox::Shown> g_history;

QMessageBox::Icon toQt(MessageBox::Icon icon)
{
    switch (icon) {
    case MessageBox::Icon::Information:
        return QMessageBox::Information;
    case MessageBox::Icon::Question:
        return QMessageBox::Question;
    case MessageBox::Icon::Warning:
        return QMessageBox::Warning;
    case MessageBox::Icon::Critical:
        return QMessageBox::Critical;
    case MessageBox::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}
} // namespace

void MessageBox::ok(QWidget* parent, Icon icon, const QString& title, const QString& text)
{
    show(parent, Shown { icon, title, text, false });
}

MessageBox::Button MessageBox::yesNo(QWidget* parent, Icon icon, const QString& title, const QString& text)
{
    return show(parent, Shown { icon, title, text, true });
}

MessageBox::Button MessageBox::show(QWidget* parent, const Shown& box)
{
    g_history.append(box);
    // The queue goes before test mode: with Yes queued, a Yes/No box returns Yes even in test
    // mode.
    if (!g_answers.isEmpty())
        return g_answers.takeFirst();
    if (g_testMode)
        return box.yesNo ? No : Ok;
    const std::unique_ptr<QMessageBox> mb(make(parent, box));
    // The cast holds because Button takes its values from QMessageBox's own buttons.
    return static_cast<Button>(mb->exec());
}

QMessageBox* MessageBox::notice(QWidget* parent, Icon icon, const QString& title, const QString& text)
{
    const Shown box { icon, title, text, false };
    g_history.append(box);
    if (!g_answers.isEmpty()) {
        // The answer's value is dropped, but it is used up, so the next box gets the one after it.
        g_answers.removeFirst();
        return nullptr;
    }
    QMessageBox* mb = make(parent, box);
    mb->setAttribute(Qt::WA_DeleteOnClose);
    mb->setWindowModality(Qt::NonModal);
    mb->show();
    return mb;
}

QMessageBox* MessageBox::make(QWidget* parent, const Shown& box)
{
    auto* mb = new QMessageBox(toQt(box.icon), box.title, box.text,
        box.yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, parent);
    // As a Chinese desktop labels them, whatever the platform theme would.
    for (const auto& [button, text] : { std::pair { QMessageBox::Ok, "确定" }, std::pair { QMessageBox::Yes, "是(&Y)" },
             std::pair { QMessageBox::No, "否(&N)" } }) {
        // button() gives null for a button this box lacks, so one table serves both kinds.
        if (QAbstractButton* b = mb->button(button))
            b->setText(QString::fromUtf8(text));
    }
    return mb;
}

void MessageBox::setNextAnswer(Button answer)
{
    g_answers.append(answer);
}
void MessageBox::setTestMode(bool on)
{
    g_testMode = on;
}
int MessageBox::shownCount()
{
    return int(g_history.size());
}
MessageBox::Shown MessageBox::lastShown()
{
    // last() must not be called on an empty list.
    return g_history.isEmpty() ? Shown {} : g_history.last();
}
QList<MessageBox::Shown> MessageBox::allShown()
{
    return g_history;
}
void MessageBox::resetHistory()
{
    // Test mode stays as it was set.
    g_history.clear();
    g_answers.clear();
}
