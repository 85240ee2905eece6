#include "AppError.h"

#include "MessageBox.h"

#include <QCoreApplication>

Q_LOGGING_CATEGORY(lcHandler, "update.handler", QtCriticalMsg)

void showApplicationError(QWidget* parent, const QString& text)
{
    // As the standard error box has it: the text ends in one full stop.
    QString shown = text;
    while (shown.endsWith(u'.'))
        shown.chop(1);
    MessageBox::ok(parent, MessageBox::Icon::Critical, QCoreApplication::applicationName(), shown + u'.');
}
