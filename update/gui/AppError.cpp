#include "AppError.h"

#include "MessageBox.h"

#include <QCoreApplication>

void showApplicationError(QWidget* parent, const QString& text)
{
    MessageBox::ok(parent, MessageBox::Icon::Critical, QCoreApplication::applicationName(), text);
}
